/*
 * Reads a whole file into a string under a byte limit, and checks a text's lines separately. Both
 * readers go through read_as, which opens and examines the descriptor first and only then reads
 * from that same descriptor; check_regular stops after the examination. A failure comes back
 * either as a system error number or as a worded problem, and the text is then empty. check_lines
 * touches no file and works on text already in memory.
 */
#include "text_file/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace text_file {

namespace {

// Closes the descriptor on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// private_file adds three demands in open_regular: no symbolic link at the end of the path, an
// accepted owner, and no access for group or others.
enum class Kind { any_owner, private_file };

// Opens path without waiting (O_NONBLOCK: opening a FIFO for reading does
// not wait for a writer) and checks what the descriptor is.
ReadResult open_regular(const std::string& path, Kind kind, Descriptor& fd, struct stat& status)
{
    ReadResult result;
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (kind == Kind::private_file ? O_NOFOLLOW : 0);
    fd.reset(::open(path.c_str(), flags));
    if (fd.get() < 0) {
        // O_NOFOLLOW makes open fail with ELOOP on a link, which is worded as a refusal here; for
        // any_owner, ELOOP stays a plain system error.
        if (errno == ELOOP && kind == Kind::private_file) result.problem = "a symbolic link, not the file itself";
        else result.error = errno;
        return result;
    }
    // The descriptor is examined, not the path, so the checks hold for the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &status) != 0) {
        result.error = errno;
        return result;
    }
    // Opening a directory read-only succeeds, so it has to be caught here.
    if (S_ISDIR(status.st_mode)) {
        result.error = EISDIR;
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        result.problem = "not a regular file";
        return result;
    }
    if (kind == Kind::private_file) {
        if (status.st_uid != ::geteuid() && status.st_uid != 0) {
            result.problem = "owned by another user (uid " + std::to_string(status.st_uid) + ")";
            return result;
        }
        // Any group or other bit refuses the file: 0640 leaves 0040 and fails, 0600 leaves 0 and
        // passes.
        if (status.st_mode & (S_IRWXG | S_IRWXO)) {
            result.problem = "readable or writable by others than its owner (chmod 600 it)";
            return result;
        }
    }
    result.ok = true;
    return result;
}

ReadResult read_open(Descriptor& fd, const struct stat& status, std::string& text, std::size_t limit)
{
    ReadResult result;
    const std::string too_large = "larger than " + std::to_string(limit) + " bytes";
    // Refuses by the reported size before any buffer of that size is allocated.
    if (static_cast<unsigned long long>(status.st_size) > limit) {
        result.problem = too_large;
        return result;
    }
    // The file may grow while it is read: read at most one byte past the limit.
    text.resize(limit + 1);
    std::size_t held = 0;
    while (held < text.size()) {
        ssize_t got = ::read(fd.get(), &text[held], text.size() - held);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result.error = errno;
            text.clear();
            return result;
        }
        if (got == 0) break;
        held += static_cast<std::size_t>(got);
    }
    // With a limit of 4096 the buffer holds 4097 bytes: 4096 held is a file that just fits, 4097
    // proves there is more.
    if (held > limit) {
        result.problem = too_large;
        text.clear();
        return result;
    }
    text.resize(held);
    result.ok = true;
    return result;
}

ReadResult read_as(const std::string& path, Kind kind, std::string& text, std::size_t limit)
{
    text.clear();
    Descriptor fd(-1);
    struct stat status {};
    ReadResult opened = open_regular(path, kind, fd, status);
    if (!opened.ok) return opened;
    return read_open(fd, status, text, limit);
}

}  // namespace

ReadResult read(const std::string& path, std::string& text, std::size_t limit)
{
    return read_as(path, Kind::any_owner, text, limit);
}

ReadResult read_private(const std::string& path, std::string& text, std::size_t limit)
{
    return read_as(path, Kind::private_file, text, limit);
}

ReadResult check_regular(const std::string& path)
{
    Descriptor fd(-1);
    struct stat status {};
    return open_regular(path, Kind::any_owner, fd, status);
}

LineProblem check_lines(std::string_view text, std::size_t max_chars)
{
    LineProblem found;
    int line = 1;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t stop = end == std::string_view::npos ? text.size() : end;
        std::string_view content = text.substr(start, stop - start);
        // Only one '\r' is taken off, so the line end "\r\n" does not count towards the length
        // while a second '\r' would.
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        if (content.find('\0') != std::string_view::npos) {
            found.line = line;
            found.problem = "the line holds a NUL character";
            return found;
        }
        if (content.size() > max_chars) {
            found.line = line;
            found.problem = "the line is longer than " + std::to_string(max_chars) + " characters";
            return found;
        }
        // A last line without '\n' ends the loop here; a text that ends in '\n' ends it through
        // start == text.size(), with no extra empty line checked.
        if (end == std::string_view::npos) break;
        start = end + 1;
        ++line;
    }
    return found;
}

}  // namespace text_file
