#include "kelvarin_node/tls/tls_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "kelvarin_core/openssl_errors.hpp"
#include "kelvarin_node/os_error.hpp"
#include "kelvarin_node/tls/devnet_certs.hpp"

namespace kelvarin_node::tls {
namespace {

using kelvarin_core::err;
using kelvarin_core::Result;

constexpr std::string_view kCannotRead = "cannot read ";
constexpr std::string_view kCannotParse = "cannot parse ";
constexpr std::string_view kNoCertificates = "no certificates in ";
constexpr std::string_view kNoPrivateKey = "no private key in ";
constexpr std::string_view kCannotTrust = "cannot trust devnet CA: ";
constexpr std::string_view kClientConfigFailed = "cannot build TLS client config: ";
constexpr std::string_view kVerifierFailed = "cannot build client verifier: ";
constexpr std::string_view kServerConfigFailed = "cannot build TLS server config: ";

// Resumed sessions of a server that verifies clients must carry a session context.
constexpr std::string_view kSessionContext = "kelvarin-node";

constexpr std::string_view kPemCertificate = "CERTIFICATE";
constexpr std::string_view kPemPkcs8Key = "PRIVATE KEY";
constexpr std::string_view kPemPkcs1Key = "RSA PRIVATE KEY";
constexpr std::string_view kPemSec1Key = "EC PRIVATE KEY";

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(std::string(kCannotRead) + path.string() + ": " + os_error_text(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return err(std::string(kCannotRead) + path.string() + ": " + os_error_text(errno));
    return std::move(ss).str();
}

// One PEM block: its label and DER bytes.
struct PemBlock {
    std::string label;
    std::string der;
};

Result<std::vector<PemBlock>> read_pem_blocks(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    if (!bio) return err(std::string(kCannotParse) + path.string() + ": " + take_ssl_errors());
    std::vector<PemBlock> blocks;
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            unsigned long e = ERR_peek_last_error();
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // no further block: the normal end of the file
                break;
            }
            return err(std::string(kCannotParse) + path.string() + ": " + take_ssl_errors());
        }
        blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return blocks;
}

std::string cannot_parse(const std::filesystem::path& path) {
    return std::string(kCannotParse) + path.string() + ": " + take_ssl_errors();
}

Result<CtxPtr> new_tls13_ctx(const SSL_METHOD* method) {
    CtxPtr ctx(SSL_CTX_new(method));
    if (!ctx) return err(take_ssl_errors());
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
        return err(take_ssl_errors());
    // A peer that closes without close_notify is an ordinary end of stream for this protocol:
    // every message is framed by Content-Length.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

Result<void> use_identity(SSL_CTX* ctx, std::vector<CertPtr>& certs, KeyPtr& key) {
    if (SSL_CTX_use_certificate(ctx, certs.front().get()) != 1) return err(take_ssl_errors());
    for (size_t i = 1; i < certs.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1) return err(take_ssl_errors());
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return err(take_ssl_errors());
    return {};
}

std::filesystem::path tls_file(const std::filesystem::path& home, std::string_view name, std::string_view ext) {
    return home / TLS_DIR / (std::string(name) + std::string(ext));
}

}  // namespace

std::string take_ssl_errors(std::string_view fallback) { return kelvarin_core::take_openssl_errors(fallback); }

Result<std::vector<CertPtr>> load_certs(const std::filesystem::path& path) {
    auto blocks = read_pem_blocks(path);
    if (!blocks) return std::unexpected(blocks.error());
    std::vector<CertPtr> certs;
    for (const auto& b : *blocks) {
        if (b.label != kPemCertificate) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
        CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
        if (!cert) return err(cannot_parse(path));
        certs.push_back(std::move(cert));
    }
    if (certs.empty()) return err(std::string(kNoCertificates) + path.string());
    return certs;
}

Result<KeyPtr> load_key(const std::filesystem::path& path) {
    auto blocks = read_pem_blocks(path);
    if (!blocks) return std::unexpected(blocks.error());
    for (const auto& b : *blocks) {
        const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
        long len = static_cast<long>(b.der.size());
        EVP_PKEY* key = nullptr;
        if (b.label == kPemPkcs8Key)
            key = d2i_AutoPrivateKey(nullptr, &p, len);
        else if (b.label == kPemPkcs1Key)
            key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
        else if (b.label == kPemSec1Key)
            key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
        else
            continue;
        if (key == nullptr) return err(cannot_parse(path));
        return KeyPtr(key);
    }
    return err(std::string(kNoPrivateKey) + path.string());
}

Result<StorePtr> root_store(const std::filesystem::path& home) {
    auto certs = load_certs(home / TLS_DIR / CA_FILE);
    if (!certs) return std::unexpected(certs.error());
    StorePtr store(X509_STORE_new());
    if (!store) return err(std::string(kCannotTrust) + take_ssl_errors());
    for (auto& c : *certs) {
        // OpenSSL decodes a certificate's extensions (key identifiers, constraints) on first use
        // and caches them in the certificate. Trusted certificates are shared by every handshake
        // thread, so the cache is filled here, once, before any thread can race to fill it.
        X509_check_purpose(c.get(), -1, 0);
        if (X509_STORE_add_cert(store.get(), c.get()) != 1) return err(std::string(kCannotTrust) + take_ssl_errors());
    }
    return store;
}

Result<std::shared_ptr<const ClientConfig>> client_config(const std::filesystem::path& home) {
    auto store = root_store(home);
    if (!store) return std::unexpected(store.error());
    auto certs = load_certs(tls_file(home, CLIENT_NAME, CERT_SUFFIX));
    if (!certs) return std::unexpected(certs.error());
    auto key = load_key(tls_file(home, CLIENT_NAME, KEY_SUFFIX));
    if (!key) return std::unexpected(key.error());

    auto fail = [](std::string text) { return err(std::string(kClientConfigFailed) + text); };
    auto ctx = new_tls13_ctx(TLS_client_method());
    if (!ctx) return fail(ctx.error().message);
    if (SSL_CTX_set1_verify_cert_store(ctx->get(), store->get()) != 1) return fail(take_ssl_errors());
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
    if (auto ok = use_identity(ctx->get(), *certs, *key); !ok) return fail(ok.error().message);
    return std::make_shared<const ClientConfig>(std::move(*ctx));
}

Result<std::shared_ptr<const ServerConfig>> server_config(const std::filesystem::path& home, std::string_view name) {
    auto store = root_store(home);
    if (!store) return std::unexpected(store.error());

    // The client verifier: the authority's store, a certificate demanded of every client, and
    // the authority's names offered in the certificate request so clients pick the right one.
    auto ctx = new_tls13_ctx(TLS_server_method());
    if (!ctx) return err(std::string(kVerifierFailed) + ctx.error().message);
    if (SSL_CTX_set1_verify_cert_store(ctx->get(), store->get()) != 1)
        return err(std::string(kVerifierFailed) + take_ssl_errors());
    STACK_OF(X509_NAME)* ca_names = sk_X509_NAME_new_null();
    if (ca_names == nullptr) return err(std::string(kVerifierFailed) + take_ssl_errors());
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store->get());
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
        X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
        if (c == nullptr) continue;
        X509_NAME* n = X509_NAME_dup(X509_get_subject_name(c));
        if (n == nullptr || sk_X509_NAME_push(ca_names, n) == 0) {
            X509_NAME_free(n);
            sk_X509_NAME_pop_free(ca_names, X509_NAME_free);
            return err(std::string(kVerifierFailed) + take_ssl_errors());
        }
    }
    SSL_CTX_set_client_CA_list(ctx->get(), ca_names);
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (SSL_CTX_set_session_id_context(ctx->get(), reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                       static_cast<unsigned>(kSessionContext.size())) != 1)
        return err(std::string(kVerifierFailed) + take_ssl_errors());

    auto certs = load_certs(tls_file(home, name, CERT_SUFFIX));
    if (!certs) return std::unexpected(certs.error());
    auto key = load_key(tls_file(home, name, KEY_SUFFIX));
    if (!key) return std::unexpected(key.error());
    if (auto ok = use_identity(ctx->get(), *certs, *key); !ok)
        return err(std::string(kServerConfigFailed) + ok.error().message);
    return std::make_shared<const ServerConfig>(std::move(*ctx));
}

}  // namespace kelvarin_node::tls
