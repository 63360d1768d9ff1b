// The gateway's page.  Everything a station sends is put on the page as
// text (textContent), never as markup.  The trends are drawn with Chart.js,
// which the gateway serves itself as /chart.js (no other server is asked:
// the page works on a plant network without the internet); each chart's
// canvas says what it drew in data-points, data-last and data-ink (its
// painted pixels).
#include "web.h"

namespace zarpelt::gateway {

// Holds the whole browser page as one raw string, which ends at the first )PAGE" in it. Its script
// runs refresh(), which fetches the state, then each line's traffic after the last entry it has
// (300 lines are kept), then the new trend samples, and only then calls render(). render()
// rebuilds the tables from nothing, while the charts are kept by key in charts and their canvases
// are put into the new tables. The next refresh is set by a timer once this one has ended or
// failed, so two never overlap and a gateway that comes back is picked up.
const char* const page_html = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>zarpelt-gateway</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<script src="/chart.js"></script>
<style>
 body { font: 14px/1.4 system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1d2330; }
 header { background: #1d2330; color: #fff; padding: 10px 18px; display: flex; gap: 24px; align-items: baseline; }
 header h1 { font-size: 18px; margin: 0; }
 header .meta { color: #b8c0d0; font-size: 13px; }
 main { padding: 12px 18px; }
 section.line { background: #fff; border: 1px solid #d8dce4; border-radius: 6px; margin-bottom: 16px; padding: 10px 14px; }
 section.line h2 { font-size: 16px; margin: 2px 0 8px; }
 .counters { color: #4a5468; font-size: 13px; margin-bottom: 8px; }
 .counters span { margin-right: 14px; }
 table { border-collapse: collapse; width: 100%; margin-bottom: 10px; font-size: 13px; }
 th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #eceef2; white-space: nowrap; }
 td:last-child { white-space: normal; min-width: 14em; }
 th { background: #f0f2f5; font-weight: 600; }
 td.num { text-align: right; font-variant-numeric: tabular-nums; }
 .q, .st { display: inline-block; padding: 0 6px; border-radius: 3px; font-size: 12px; }
 .q-good, .st-online { background: #d6f5dd; color: #15602a; }
 .q-stale, .q-unknown, .st-starting { background: #eef0f3; color: #55607a; }
 .q-no_response, .q-garbled, .st-no_answer { background: #fff1cc; color: #7a5600; }
 .q-offline, .q-refused, .st-offline { background: #fddcdc; color: #8a1c1c; }
 pre.traffic { background: #1d2330; color: #d7dce6; padding: 8px; height: 180px; overflow: auto; font-size: 12px; margin: 0;
   white-space: pre-wrap; overflow-wrap: anywhere; }
 .scroll { overflow-x: auto; max-width: 100%; }
 .lost { background: #fddcdc; color: #8a1c1c; padding: 0 6px; border-radius: 3px; }
 @media (max-width: 820px) {
   header { flex-wrap: wrap; gap: 8px; padding: 8px 10px; }
   main { padding: 8px; }
   section.line { padding: 8px; }
   th, td { padding: 2px 4px; }
 }
 .err { color: #8a1c1c; }
 h3 { font-size: 13px; margin: 8px 0 4px; color: #4a5468; }
 canvas.trend { display: block; width: 180px; height: 34px; }
 td.trend { padding: 1px 8px; }
</style>
</head>
<body>
<header><h1>zarpelt-gateway</h1><span class="meta" id="meta">loading…</span><span class="meta">updates <span id="refreshes">0</span></span></header>
<main id="lines"></main>
<script>
"use strict";
const traffic = {};   // line -> {last, lines[]}
let refreshes = 0;
const trends = {};    // "v LINE LABEL" or "s LINE STATION" -> [[ms, v...], ...] of the last hour
const charts = {};    // the same keys -> {canvas, chart}; kept across renders
let trendsAfter = 0;
const hour = 3600 * 1000;
const colours = ["#2f6fdf", "#d9622b", "#2e9e5b", "#9b4fd1", "#c2a100", "#d43f7a", "#3aa6b9", "#7a7f8c"];

function ink(canvas) {
  const c = canvas.getContext("2d", {willReadFrequently: true});
  const d = c.getImageData(0, 0, canvas.width, canvas.height).data;
  let n = 0;
  for (let i = 3; i < d.length; i += 4) if (d[i]) ++n;
  return n;
}
// The trend of one key: its canvas, drawn with the samples it has.
function trend(key) {
  const samples = trends[key];
  if (typeof Chart === "undefined" || !samples || !samples.length) return "–";
  let c = charts[key];
  if (!c) {
    const canvas = el("canvas", {class: "trend", width: 180, height: 34, "data-trend": key});
    const chart = new Chart(canvas, {type: "line", data: {datasets: []}, options: {
      animation: false, responsive: false, events: [], spanGaps: false,
      plugins: {legend: {display: false}, tooltip: {enabled: false}},
      elements: {point: {radius: 0}, line: {borderWidth: 1.5, tension: 0}},
      scales: {x: {type: "linear", display: false}, y: {display: true, ticks: {maxTicksLimit: 2, font: {size: 9}}}}}});
    c = charts[key] = {canvas, chart};
  }
  const n = samples[0].length - 1;
  // A value is published when it changes: the last sample holds until now.
  const now = Date.now(), latest = samples[samples.length - 1];
  c.chart.data.datasets = Array.from({length: n}, (_, i) => ({
    data: samples.map(r => ({x: r[0], y: r[i + 1]})).concat(latest[i + 1] === null ? [] : [{x: now, y: latest[i + 1]}]),
    borderColor: colours[i % colours.length]}));
  c.chart.options.scales.x.min = samples[0][0];
  c.chart.options.scales.x.max = Math.max(Date.now(), samples[samples.length - 1][0]);
  c.chart.update("none");
  const last = samples[samples.length - 1].slice(1);
  c.canvas.setAttribute("data-points", String(samples.length));
  c.canvas.setAttribute("data-last", last.join(" "));
  c.canvas.setAttribute("data-ink", String(ink(c.canvas)));
  return c.canvas;
}
// The samples since the last look (the last second again: its sample may
// have been taken over by a later one).
async function refreshTrends() {
  const h = await (await fetch("/api/history?after=" + Math.max(0, trendsAfter - 1000), {cache: "no-store"})).json();
  const take = (key, rows) => {
    const have = trends[key] || (trends[key] = []);
    for (const r of rows) {
      while (have.length && have[have.length - 1][0] >= r[0]) have.pop();
      have.push(r);
      trendsAfter = Math.max(trendsAfter, r[0]);
    }
    while (have.length && have[0][0] < h.now - hour) have.shift();
  };
  for (const v of h.values) take("v " + v.line + " " + v.label, v.samples);
  for (const s of h.stations) take("s " + s.line + " " + s.station, s.samples);
}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}
function table(head, rows) {
  const t = el("table", {}, el("tr", {}, ...head.map(h => el("th", {}, h))));
  for (const r of rows) t.append(el("tr", r.attrs || {}, ...r.cells.map(c => c instanceof Node ? el("td", {}, c) :
      el("td", typeof c === "number" ? {class: "num"} : {}, c))));
  return el("div", {class: "scroll"}, t);  // a narrow screen scrolls the table, not the page
}
function shown(v) {
  if (v === null || v === undefined) return "–";
  if (Array.isArray(v)) return v.map(shown).join(" ");
  return typeof v === "string" ? JSON.stringify(v) : String(v);
}
function ms(x) { return x ? x.toFixed(1) + " ms" : "–"; }

function render(state) {
  document.getElementById("meta").textContent =
    "up " + state.gateway.uptime_s + " s · " + state.gateway.config + " · " + state.gateway.time;
  const root = document.getElementById("lines");
  const parts = [];
  for (const line of state.lines) {
    const m = line.mqtt;
    const s = el("section", {class: "line", "data-line": line.line});
    s.append(el("h2", {}, "line " + line.line + " · " + line.port + " ",
      line.port_state === "lost" ? el("span", {class: "lost", "data-port": "lost"}, "port lost: " + line.port_error) : ""));
    s.append(el("div", {class: "counters"},
      el("span", {}, "requests " + line.requests), el("span", {}, "outstanding " + line.outstanding + "/" + line.in_flight),
      el("span", {}, "timeouts " + line.timeouts), el("span", {}, "retries " + line.retries),
      el("span", {}, "orphans " + line.orphans), el("span", {}, "scan overruns " + line.overruns),
      el("span", {}, m ? "mqtt " + (m.connected ? "connected" : "away") + ", queued " + m.queued + ", dropped " + m.dropped
                       : "mqtt off")));
    s.append(el("h3", {}, "Stations"));
    s.append(table(["station", "state", "requests", "good", "no response", "garbled", "refused", "times offline", "probes",
                    "median", "95th", "median, last hour", "last error"],
      line.stations.map(st => ({attrs: {"data-station": st.station, "data-state": st.state}, cells: [
        st.station, el("span", {class: "st st-" + st.state}, st.state.replace("_", " ")), st.requests, st.good,
        st.failures.no_response || 0, st.failures.garbled || 0, st.failures.refused || 0, st.went_offline,
        st.probes, ms(st.response_ms_median), ms(st.response_ms_p95), trend("s " + line.line + " " + st.station),
        el("span", {class: "err"}, st.last_error ? st.last_error + " (" + st.last_error_ts + ")" : "")]}))));
    s.append(el("h3", {}, "Values"));
    s.append(table(["label", "address", "group", "type", "value", "quality", "time", "last hour"],
      line.values.map(v => ({attrs: {"data-address": v.address, "data-quality": v.quality}, cells: [
        v.label, v.address, v.group, v.type, el("span", {class: "value"}, shown(v.value)),
        el("span", {class: "q q-" + v.quality}, v.quality), v.ts || "–", trend("v " + line.line + " " + v.label)]}))));
    s.append(el("h3", {}, "Line traffic"));
    const t = traffic[line.line] || {lines: []};
    const pre = el("pre", {class: "traffic"}, t.lines.join("\n"));
    s.append(pre);
    parts.push([s, pre]);
  }
  root.replaceChildren(...parts.map(p => p[0]));
  for (const [, pre] of parts) pre.scrollTop = pre.scrollHeight;
}

async function refresh() {
  try {
    const state = await (await fetch("/api/state", {cache: "no-store"})).json();
    for (const line of state.lines) {
      const t = traffic[line.line] || (traffic[line.line] = {last: 0, lines: []});
      const r = await (await fetch("/api/traffic?line=" + encodeURIComponent(line.line) + "&after=" + t.last)).json();
      for (const x of r.traffic) t.lines.push(x.ts.substring(11, 23) + "  " + x.text);
      t.lines = t.lines.slice(-300);
      t.last = r.last;
    }
    await refreshTrends();
    render(state);
    document.getElementById("refreshes").textContent = String(++refreshes);
  } catch (e) {
    document.getElementById("meta").textContent = "the gateway does not answer: " + e;
  }
  setTimeout(refresh, 1000);
}
refresh();
</script>
</body>
</html>
)PAGE";

}  // namespace zarpelt::gateway
