#pragma once
// The local file scheme: "yonu://local/" + percent-encoded absolute path
// serves that file to the program's own pages, with one byte range.
//
// Only files of the media and data types below, lying (after symlinks are
// resolved) inside one of the allowed folders (the recordings folder and
// the program's own media folders), are served, and only to trusted pages.
// Handlers run on the engine's resource-loading thread, one per request,
// sharing nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser/web_engine.h"

namespace yonu {

namespace web = platform::web;

// Folders whose files the scheme may serve; called on the loading thread.
using LocalRootsProvider = std::function<std::vector<std::string>()>;

// Whether a byte range that starts at the file's size is answered (empty,
// the default) or refused like any range outside the file. Process-wide,
// set at start-up.
void set_local_range_at_end_accepted(bool accepted);

// Extra folders of the program's own media (besides the recordings folder
// of the loopback video server), for the default provider.
void set_local_media_roots(std::vector<std::string> roots);
// The default provider: the recordings folder and the media roots.
std::vector<std::string> default_local_file_roots();

// A file opened once to be served: what is checked is what is sent.
struct OpenedFile {
    int fd = -1;                 // the caller's to close
    std::filesystem::path real;  // where the opened file really lies
    int64_t size = 0;
};
enum class OpenRefusal { none, missing, not_regular, outside, failed };
// Opens `path` for reading without following a link in its last part and
// without blocking (a named pipe opens at once and is refused), and keeps
// it only when it is a regular file whose real path, read from the opened
// descriptor, lies below one of `roots` and is not one of the program's
// secret files. Any other outcome closes what was opened.
OpenRefusal open_below(const std::filesystem::path& path, const std::vector<std::string>& roots, OpenedFile& out);

class LocalFileHandler : public web::ResourceHandler {
public:
    // trusted_requester: the request comes from a trusted page (or from the
    // engine itself with no page).
    explicit LocalFileHandler(LocalRootsProvider roots = default_local_file_roots, bool trusted_requester = true);
    ~LocalFileHandler() override;

    bool open(const web::Request& request, bool& handle_request) override;
    void get_response_headers(web::Response& response, int64_t& response_length, std::string& redirect_url) override;
    bool read(void* data_out, int bytes_to_read, int& bytes_read) override;
    void cancel() override;
    int file_descriptor() override;

    static std::string GetFileExtension(const std::string& path);
    static bool IsAllowedFile(const std::string& path);
    static std::string UrlDecode(const std::string& text);
    static bool ParseRangeHeader(const std::string& value, int64_t file_size, int64_t& start, int64_t& end);
    static std::string GetMimeType(const std::string& path);
    // True when `path` resolves (symlinks followed) to a regular file inside
    // one of `roots` and is not one of the program's secret files.
    static bool IsInsideRoots(const std::string& path, const std::vector<std::string>& roots);

private:
    LocalRootsProvider roots_;
    bool trusted_requester_;
    int fd_ = -1;  // the file, opened once
    int64_t file_size = 0;
    std::string mime_type;
    bool ok = false;
    bool has_range = false;
    int64_t range_start = 0;
    int64_t range_end = 0;
    int64_t remaining = 0;
    std::string allow_origin_;
};

class LocalFileHandlerFactory : public web::SchemeHandlerFactory {
public:
    explicit LocalFileHandlerFactory(LocalRootsProvider roots = default_local_file_roots) : roots_(std::move(roots)) {}
    std::shared_ptr<web::ResourceHandler> create(std::shared_ptr<web::Browser> browser,
                                                 std::shared_ptr<web::Frame> frame, const std::string& scheme_name,
                                                 const web::Request& request) override;

private:
    LocalRootsProvider roots_;
};

}  // namespace yonu
