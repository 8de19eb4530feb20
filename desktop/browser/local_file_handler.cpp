#include "desktop/browser/local_file_handler.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "desktop/browser/js_bridge.h"
#include "desktop/browser/local_http_server.h"
#include "desktop/util/debug_log.h"

namespace yonu {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_range_at_end_accepted{true};

constexpr const char* kPrefix = "yonu://local/";

struct ExtType {
    const char* ext;
    const char* mime;
};
constexpr ExtType kAllowed[] = {
    {".mp4", "video/mp4"},       {".webm", "video/webm"},     {".mkv", "video/x-matroska"},
    {".avi", "video/x-msvideo"}, {".mov", "video/quicktime"}, {".json", "application/json"},
    {".png", "image/png"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
    {".mp3", "audio/mpeg"},      {".ogg", "audio/ogg"},       {".wav", "audio/wav"},
};

// Files holding the user's credentials and queue, never served.
constexpr const char* kSecretNames[] = {"config.json", "upload-queue.json"};

std::mutex& media_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& media_roots() {
    static std::vector<std::string> roots;
    return roots;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal with leading blanks and an optional sign; stops at the first
// non-digit; no digits read as 0; saturates instead of overflowing.
int64_t read_number(const std::string& s) {
    size_t i = 0;
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kMax = INT64_MAX;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const int d = s[i] - '0';
        if (value > (kMax - d) / 10) {
            value = kMax;
        } else {
            value = value * 10 + d;
        }
    }
    return negative ? -value : value;
}

// Every line here is about a request a page made.
void log_line(const std::string& line) { dbg_log_from(log_source::kLocalFiles, line.c_str()); }

}  // namespace

void set_local_range_at_end_accepted(bool accepted) { g_range_at_end_accepted = accepted; }

void set_local_media_roots(std::vector<std::string> roots) {
    std::lock_guard lock(media_mutex());
    media_roots() = std::move(roots);
}

std::vector<std::string> default_local_file_roots() {
    std::vector<std::string> roots;
    const std::string rec = g_local_http_server().current_root();
    if (!rec.empty()) roots.push_back(rec);
    std::lock_guard lock(media_mutex());
    roots.insert(roots.end(), media_roots().begin(), media_roots().end());
    return roots;
}

LocalFileHandler::LocalFileHandler(LocalRootsProvider roots, bool trusted_requester)
    : roots_(std::move(roots)), trusted_requester_(trusted_requester) {}

LocalFileHandler::~LocalFileHandler() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LocalFileHandler::GetFileExtension(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = path.substr(dot);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool LocalFileHandler::IsAllowedFile(const std::string& path) {
    const std::string ext = GetFileExtension(path);
    for (const auto& a : kAllowed)
        if (ext == a.ext) return true;
    return false;
}

std::string LocalFileHandler::GetMimeType(const std::string& path) {
    const std::string ext = GetFileExtension(path);
    for (const auto& a : kAllowed)
        if (ext == a.ext) return a.mime;
    return "application/octet-stream";
}

std::string LocalFileHandler::UrlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool LocalFileHandler::ParseRangeHeader(const std::string& value, int64_t size, int64_t& start, int64_t& end) {
    if (value.rfind("bytes=", 0) != 0 || value.size() <= 6) return false;
    const std::string spec = value.substr(6);
    if (spec.find(',') != std::string::npos) return false;
    const auto dash = spec.find('-');
    if (dash == std::string::npos) return false;
    const std::string first = spec.substr(0, dash);
    const std::string second = spec.substr(dash + 1);
    int64_t s = 0, e = 0;
    if (!first.empty()) {
        s = read_number(first);
        e = second.empty() ? size - 1 : read_number(second);
    } else {
        if (second.empty()) return false;
        const int64_t n = read_number(second);
        if (n < 1) return false;
        e = size - 1;
        s = size - std::min(n, size);
    }
    if (s == size && g_range_at_end_accepted.load()) {
        start = s;
        end = s - 1;
        return true;
    }
    if (s < 0 || s > e || s >= size) return false;
    start = s;
    end = std::min(e, size - 1);
    return true;
}

bool LocalFileHandler::IsInsideRoots(const std::string& path, const std::vector<std::string>& roots) {
    std::error_code ec;
    const fs::path target = fs::canonical(fs::u8path(path), ec);
    if (ec) return false;
    const std::string name = target.filename().string();
    for (const char* secret : kSecretNames)
        if (name == secret) return false;
    for (const auto& r : roots) {
        if (r.empty()) continue;
        std::error_code rec;
        const fs::path root = fs::canonical(fs::u8path(r), rec);
        if (rec) continue;
        const fs::path rel = target.lexically_relative(root);
        const std::string rel_s = rel.generic_string();
        if (rel.empty() || rel_s == "." || rel_s == ".." || rel_s.rfind("../", 0) == 0) continue;
        return true;
    }
    return false;
}

OpenRefusal open_below(const fs::path& path, const std::vector<std::string>& roots, OpenedFile& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return OpenRefusal::missing;
        // A link where a file was checked: swapped in since.
        return errno == ELOOP ? OpenRefusal::outside : OpenRefusal::failed;
    }
    const auto refuse = [fd](OpenRefusal why) {
        ::close(fd);
        return why;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(OpenRefusal::failed);
    if (!S_ISREG(st.st_mode)) return refuse(OpenRefusal::not_regular);
    // Where the opened file lies, whatever its folders were swapped for
    // since the name was checked.
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1 || buf[0] != '/') return refuse(OpenRefusal::failed);
    // The kernel's own path of the opened file has no links left in it: it
    // is compared as it is, never resolved again through folders that may
    // have changed meanwhile.
    const fs::path real(std::string(buf, static_cast<size_t>(n)));
    const std::string name = real.filename().string();
    for (const char* secret : kSecretNames)
        if (name == secret) return refuse(OpenRefusal::outside);
    bool inside = false;
    for (const auto& r : roots) {
        std::error_code ec;
        const fs::path root = r.empty() ? fs::path() : fs::canonical(fs::u8path(r), ec);
        if (root.empty() || ec) continue;
        const std::string rel = real.lexically_relative(root).generic_string();
        if (!(rel.empty() || rel == "." || rel == ".." || rel.rfind("../", 0) == 0)) inside = true;
    }
    if (!inside) return refuse(OpenRefusal::outside);
    out.fd = fd;
    out.real = real;
    out.size = static_cast<int64_t>(st.st_size);
    return OpenRefusal::none;
}

bool LocalFileHandler::open(const web::Request& request, bool& handle_request) {
    handle_request = true;
    const std::string& url = request.url;
    // Whatever a page or frame asks for is written down whole only once the
    // page is known to be ours: a frame that is refused gets one short line.
    if (!trusted_requester_) {
        // The file's name alone, cut short: enough to tell requests apart.
        std::string name = url.substr(url.rfind('/') + 1);
        name = name.substr(0, std::min(name.find_first_of("?#"), std::size_t{80}));
        log_line("[LocalFile] FAIL: untrusted page: " + name);
        return true;
    }
    log_line("[LocalFile] Open URL=" + url);
    if (url.compare(0, 13, kPrefix) != 0) {
        log_line("[LocalFile] FAIL: prefix mismatch");
        return true;
    }
    std::string path = UrlDecode(url.substr(13));
    // The path is absolute; "yonu://local/home/..." and "yonu://local//home/..." name the same file.
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    log_line("[LocalFile] decoded path=" + path);
    // An encoded NUL would cut the name the file system sees ("x.txt%00.mp4"
    // opens "x.txt"), past the type check: no file has such a name.
    if (path.find('\0') != std::string::npos) {
        log_line("[LocalFile] FAIL: file does not exist");
        return true;
    }
    if (!IsAllowedFile(path)) {
        log_line("[LocalFile] FAIL: extension not allowed ext=" + GetFileExtension(path));
        return true;
    }
    std::error_code ec;
    // Links in the asked path are followed here, once; the file is then
    // opened by its resolved name and judged by what was opened.
    const fs::path resolved = fs::canonical(fs::u8path(path), ec);
    if (ec) {
        log_line("[LocalFile] FAIL: file does not exist");
        return true;
    }
    OpenedFile opened;
    switch (open_below(resolved, roots_ ? roots_() : std::vector<std::string>{}, opened)) {
        case OpenRefusal::none:
            break;
        case OpenRefusal::missing:
            log_line("[LocalFile] FAIL: file does not exist");
            return true;
        case OpenRefusal::outside:
            log_line("[LocalFile] FAIL: outside allowed folders");
            return true;
        case OpenRefusal::not_regular:  // a folder, or a named pipe that would block the loading thread
        case OpenRefusal::failed:
            log_line("[LocalFile] FAIL: ifstream open failed");
            return true;
    }
    fd_ = opened.fd;
    file_size = opened.size;
    mime_type = GetMimeType(path);

    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "origin" && allow_origin_.empty() && !value.empty() && is_trusted_url(value + "/"))
            allow_origin_ = value;
    }
    const std::string* range_value = nullptr;
    for (const auto& h : request.headers) {
        std::string lower = h.first;
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "range") {
            range_value = &h.second;
            break;
        }
    }
    char buf[160];
    if (!range_value) {
        remaining = file_size;
        std::snprintf(buf, sizeof buf, "[LocalFile] OK full size=%lld", static_cast<long long>(file_size));
        log_line(buf);
    } else {
        has_range = true;
        int64_t s = 0, e = 0;
        if (ParseRangeHeader(*range_value, file_size, s, e)) {
            range_start = s;
            range_end = e;
            if (range_end < range_start) {
                remaining = 0;
            } else {
                remaining = range_end - range_start + 1;
                if (::lseek(fd_, range_start, SEEK_SET) < 0) remaining = 0;
            }
            std::snprintf(buf, sizeof buf, "[LocalFile] OK range=%lld-%lld/%lld size=%lld",
                          static_cast<long long>(range_start), static_cast<long long>(range_end),
                          static_cast<long long>(file_size), static_cast<long long>(file_size));
            log_line(buf);
        } else {
            remaining = 0;
            range_start = range_end = -1;
            log_line("[LocalFile] UNSATISFIABLE range header=" + *range_value);
        }
    }
    ok = true;
    return true;
}

void LocalFileHandler::get_response_headers(web::Response& response, int64_t& response_length, std::string&) {
    if (!ok) {
        response.status = 404;
        response.status_text = "Not Found";
        response.mime_type = "text/plain";
        response.headers.clear();
        response_length = 0;
        return;
    }
    response.headers.clear();
    // Only the program's own pages get to read the bytes cross-origin; no "*".
    if (!allow_origin_.empty()) {
        response.headers.emplace_back("Access-Control-Allow-Origin", allow_origin_);
        response.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
        response.headers.emplace_back("Vary", "Origin");
    }
    response.headers.emplace_back("Accept-Ranges", "bytes");
    response.headers.emplace_back("Cache-Control", "no-store");
    response.mime_type = mime_type;
    const std::string size_s = std::to_string(file_size);
    if (!has_range) {
        response.status = 200;
        response.status_text = "OK";
        response_length = file_size;
    } else if (range_start < 0) {
        response.status = 416;
        response.status_text = "Requested Range Not Satisfiable";
        response.headers.emplace_back("Content-Range", "bytes */" + size_s);
        response_length = 0;
    } else {
        response.status = 206;
        response.status_text = "Partial Content";
        if (range_end < range_start) {
            response.headers.emplace_back("Content-Range", "bytes */" + size_s);
            response_length = 0;
        } else {
            response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range_start) + "-" +
                                                               std::to_string(range_end) + "/" + size_s);
            response_length = range_end - range_start + 1;
        }
    }
}

bool LocalFileHandler::read(void* data_out, int bytes_to_read, int& bytes_read) {
    bytes_read = 0;
    if (fd_ < 0 || remaining <= 0 || bytes_to_read <= 0) return false;
    const auto want = static_cast<size_t>(std::min<int64_t>(remaining, bytes_to_read));
    ssize_t got = 0;
    do {
        got = ::read(fd_, data_out, want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    bytes_read = static_cast<int>(got);
    remaining -= got;
    return true;
}

void LocalFileHandler::cancel() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int LocalFileHandler::file_descriptor() {
    if (!ok || has_range || fd_ < 0) return -1;
    // The very file checked at open, with an offset of its own reading.
    const std::string link = "/proc/self/fd/" + std::to_string(fd_);
    return ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

std::shared_ptr<web::ResourceHandler> LocalFileHandlerFactory::create(std::shared_ptr<web::Browser> browser,
                                                                      std::shared_ptr<web::Frame> frame,
                                                                      const std::string&, const web::Request&) {
    // This runs on the loading thread: the page is judged by the frame the
    // engine took for this request, not by asking the live browser. A
    // request the engine cannot tie to a page is no trusted page's.
    bool trusted = false;
    if (frame) {
        trusted = is_trusted_url(frame->url());
    } else if (browser) {
        auto main = browser->main_frame();
        trusted = main && is_trusted_url(main->url());
    }
    return std::make_shared<LocalFileHandler>(roots_, trusted);
}

}  // namespace yonu
