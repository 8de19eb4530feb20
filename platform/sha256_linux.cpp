#include "platform/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace yonu::platform {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string to_hex(unsigned char const* digest, unsigned len) {
    static char const kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{len} * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

std::string finish(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) return {};
    return to_hex(digest, len);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    if (!bytes.empty() && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return {};
    return finish(ctx.get());
}

std::string sha256_file_hex(std::string const& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!f) return {};
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (;;) {
        std::size_t n = std::fread(buf.get(), 1, 1 << 20, f.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.get(), n) != 1) return {};
        if (n < (1u << 20)) {
            if (std::ferror(f.get())) return {};
            break;
        }
    }
    return finish(ctx.get());
}

std::string sha256_fd_hex(int fd) {
    if (fd < 0) return {};
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    off_t at = 0;
    for (;;) {
        ssize_t const n = ::pread(fd, buf.get(), 1 << 16, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1) return {};
        at += n;
    }
    return finish(ctx.get());
}

}  // namespace yonu::platform
