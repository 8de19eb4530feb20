// Test certificates made at run time with OpenSSL: a CA, a server
// certificate it signs for 127.0.0.1 / ::1 / localhost, and a self-signed
// server certificate that no CA vouches for.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "peers/harness/peer_server.h"

namespace yonu::peers {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key make_key() { return Key(EVP_EC_gen("P-256")); }

bool add_ext(X509* cert, X509* issuer, int nid, char const* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool const ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// issuer/issuer_key null: self-signed.
Cert make_cert(EVP_PKEY* key, char const* common_name, bool is_ca, X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    X509* c = cert.get();
    X509_set_version(c, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * 30);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("Yonu tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(common_name), -1, -1,
                               0);
    X509* signer = issuer ? issuer : c;
    X509_set_issuer_name(c, X509_get_subject_name(signer));

    bool ok = add_ext(c, signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        ok = ok && add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_ext(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && add_ext(c, signer, NID_ext_key_usage, "serverAuth");
        ok = ok && add_ext(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    if (issuer) ok = ok && add_ext(c, signer, NID_authority_key_identifier, "keyid:always");
    if (!ok) return nullptr;
    if (X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

bool write_cert(std::string const& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool const ok = PEM_write_X509(f, cert) == 1;
    return std::fclose(f) == 0 && ok;
}

bool write_key(std::string const& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool const ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

bool generate(TestPki const& p) {
    Key ca_key = make_key(), server_key = make_key(), self_key = make_key();
    if (!ca_key || !server_key || !self_key) return false;
    Cert ca = make_cert(ca_key.get(), "Yonu Test CA", true, nullptr, nullptr);
    if (!ca) return false;
    Cert server = make_cert(server_key.get(), "localhost", false, ca.get(), ca_key.get());
    Cert self = make_cert(self_key.get(), "localhost", false, nullptr, nullptr);
    if (!server || !self) return false;
    return write_cert(p.ca_file, ca.get()) && write_cert(p.cert_file, server.get()) &&
           write_key(p.key_file, server_key.get()) && write_cert(p.self_signed_cert_file, self.get()) &&
           write_key(p.self_signed_key_file, self_key.get());
}

TestPki paths_in(std::string const& dir) {
    TestPki p;
    p.dir = dir;
    p.ca_file = dir + "/ca.pem";
    p.cert_file = dir + "/server.pem";
    p.key_file = dir + "/server-key.pem";
    p.self_signed_cert_file = dir + "/self-signed.pem";
    p.self_signed_key_file = dir + "/self-signed-key.pem";
    return p;
}

std::string g_owned_dir;

void remove_owned_dir() {
    std::error_code ec;
    if (!g_owned_dir.empty()) std::filesystem::remove_all(g_owned_dir, ec);
}

TestPki make_pki() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A folder named by YONU_TEST_PKI_DIR is shared with child processes:
    // reused when complete, filled otherwise, never removed here.
    if (char const* shared = std::getenv("YONU_TEST_PKI_DIR"); shared && *shared) {
        TestPki p = paths_in(shared);
        if (fs::exists(p.ca_file, ec) && fs::exists(p.cert_file, ec) && fs::exists(p.key_file, ec) &&
            fs::exists(p.self_signed_cert_file, ec) && fs::exists(p.self_signed_key_file, ec))
            return p;
        fs::create_directories(shared, ec);
        return generate(p) ? p : TestPki{};
    }
    std::string templ = (fs::temp_directory_path(ec) / "yonu-pki-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return {};
    TestPki p = paths_in(templ);
    g_owned_dir = templ;
    std::atexit(&remove_owned_dir);
    return generate(p) ? p : TestPki{};
}

}  // namespace

TestPki const& test_pki() {
    static TestPki const pki = make_pki();
    return pki;
}

}  // namespace yonu::peers
