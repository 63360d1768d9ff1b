-- Makes a manual page of one of the project's manuals (docs/zarpelt.md,
-- docs/station.md), so that the page and the manual are one text:
--   the title "PROGRAM: what it is" gives NAME;
--   the section "Synopsis" comes next, as SYNOPSIS;
--   the paragraphs before the first section are the DESCRIPTION;
--   the other sections follow in their order, titles in capitals, each
--   subsection one level up;
--   sections named in the metadata field man-omit (comma-separated: the
--   ones for the project's own developers) are left out;
--   the metadata field see-also becomes SEE ALSO;
--   a table becomes a list, one item per row under the row's first cell,
--   since a manual page is read on a terminal of any width;
--   a picture (a screenshot in the manual) is left out.
local stringify = pandoc.utils.stringify

-- A row's cells after the first: the text of a two-column table's second
-- cell, else each non-empty cell as a paragraph: a column called "meaning"
-- first, then the others led by their column's name.
local function row_item(headers, row)
  local term = pandoc.utils.blocks_to_inlines(row[1])
  local blocks = pandoc.List()
  if #row == 2 then
    blocks:extend(row[2])
  else
    local labelled = pandoc.List()
    for column = 2, #row do
      local text = pandoc.utils.blocks_to_inlines(row[column])
      local name = stringify(headers[column])
      if #text == 0 then
      elseif name == '' or name == 'meaning' then
        blocks:insert(pandoc.Para(text))
      else
        labelled:insert(pandoc.Para(pandoc.List{pandoc.Emph(pandoc.utils.blocks_to_inlines(headers[column])),
                                                pandoc.Str(':'), pandoc.Space()} .. text))
      end
    end
    blocks:extend(labelled)
  end
  return {term, {blocks}}
end

function Table(table)
  local simple = pandoc.utils.to_simple_table(table)
  local items = pandoc.List()
  for _, row in ipairs(simple.rows) do items:insert(row_item(simple.headers, row)) end
  return pandoc.DefinitionList(items)
end

local function words(meta, field)
  local set = {}
  if meta[field] then
    for word in stringify(meta[field]):gmatch('[^,]+') do set[word:match('^%s*(.-)%s*$')] = true end
  end
  return set
end

-- A paragraph of pictures only goes; a picture within a text leaves its
-- description.
local function Para(para)
  for _, inline in ipairs(para.content) do
    if inline.t ~= 'Image' and inline.t ~= 'Space' and inline.t ~= 'SoftBreak' then return nil end
  end
  return {}
end

local function Image(image) return image.caption end

function Pandoc(doc)
  doc = doc:walk{Table = Table, Para = Para}:walk{Image = Image}
  local omit = words(doc.meta, 'man-omit')
  local title, intro, sections, current = nil, pandoc.List(), pandoc.List(), nil
  for _, block in ipairs(doc.blocks) do
    if block.t == 'Header' and block.level == 1 then
      title = stringify(block.content)
    elseif block.t == 'Header' and block.level == 2 then
      current = {title = stringify(block.content), blocks = pandoc.List()}
      sections:insert(current)
    else
      if block.t == 'Header' then block.level = block.level - 1 end
      (current and current.blocks or intro):insert(block)
    end
  end
  local program, what = (title or ''):match('^(%S+):%s*(.+)$')
  if not program then error('the manual must begin with "# PROGRAM: what it is"') end

  local out = pandoc.List()
  local function section(name, blocks)
    out:insert(pandoc.Header(1, name:upper()))
    out:extend(blocks)
  end
  section('NAME', {pandoc.Plain{pandoc.Str(program .. ' - ' .. what)}})
  for _, s in ipairs(sections) do
    if s.title:lower() == 'synopsis' then section('SYNOPSIS', s.blocks) end
  end
  section('DESCRIPTION', intro)
  for _, s in ipairs(sections) do
    if s.title:lower() ~= 'synopsis' and not omit[s.title] then section(s.title, s.blocks) end
  end
  if doc.meta['see-also'] then
    section('SEE ALSO', {pandoc.Para(pandoc.Inlines(doc.meta['see-also']))})
  end
  return pandoc.Pandoc(out, doc.meta)
end
