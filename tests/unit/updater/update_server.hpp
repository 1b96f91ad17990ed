// The update server's peers for the updater's tests: the real minisign tool that signs
// releases, and an HTTPS server on loopback with a certificate from a test authority.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"
#include "json_text.hpp"
#include "support/loopback_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace veydra::test {

// The real minisign tool, with its keys in a directory of the test's own.
// Two key pairs, and the forms the release description and the settings carry.
class ReleaseSigner {
  public:
    ReleaseSigner() {
        tool_.generate("trusted");
        tool_.generate("other");
    }

    // The setting's form of a public key: base64 of the whole key file.
    std::string public_key_setting(std::string_view name) const {
        return encode_base64(tool_.public_key(name));
    }

    // The release description's form of a signature: base64 of the signature file. Its
    // trusted comment names the version, as publishers are told to sign.
    std::string signature_of(std::string_view name, std::string_view data,
                             std::string_view trusted_comment = "Veydra 1.1.0") {
        return encode_base64(tool_.sign(name, data, false, trusted_comment));
    }

  private:
    MinisignTool tool_;
};

template <class T, void (*free)(T*)>
struct Freer {
    void operator()(T* p) const { free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

inline CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                                EVP_PKEY* issuer_key, long serial) {
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
}

inline void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    BIO* out = BIO_new_file(path.c_str(), "w");
    if (cert) PEM_write_bio_X509(out, cert);
    if (key) PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(out);
}

// A certificate authority made for the test, and a server certificate for 127.0.0.1 that it
// issued. Only the client made with `ca_file` trusts it.
struct TestAuthority {
    TempDir dir;
    std::filesystem::path ca_file = dir.path() / "ca.pem";
    std::filesystem::path cert_file = dir.path() / "server.pem";
    std::filesystem::path key_file = dir.path() / "server-key.pem";

    TestAuthority() {
        const KeyPtr ca_key(EVP_EC_gen("P-256"));
        const KeyPtr server_key(EVP_EC_gen("P-256"));
        const CertPtr ca =
            make_certificate(ca_key.get(), "Veydra test authority", nullptr, ca_key.get(), 1);
        const CertPtr server =
            make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
        write_pem(ca_file, ca.get(), nullptr);
        write_pem(cert_file, server.get(), nullptr);
        write_pem(key_file, nullptr, server_key.get());
    }
};

// What the update server answers on one path.
struct Answer {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    std::string location{};  // for a redirect
    bool chunked = false;    // the body without its length announced
};

// An HTTPS update server on loopback: the release description at /api/update.json, packages
// at any other path, each answer settable while it runs.
class UpdateServer {
  public:
    UpdateServer()
        : server_(std::make_unique<httplib::SSLServer>(authority_.cert_file.c_str(),
                                                       authority_.key_file.c_str())) {
        server_.http().Get(
            ".*", [this](const httplib::Request& request, httplib::Response& response) {
                const std::scoped_lock lock(mutex_);
                requests_.push_back(request);
                const auto found = answers_.find(request.path);
                const Answer answer =
                    found == answers_.end() ? Answer{404, "", "text/plain"} : found->second;
                response.status = answer.status;
                if (!answer.location.empty()) response.set_header("Location", answer.location);
                if (answer.chunked) {
                    response.set_chunked_content_provider(
                        answer.content_type,
                        [body = answer.body](std::size_t, httplib::DataSink& sink) {
                            sink.write(body.data(), body.size());
                            sink.done();
                            return true;
                        });
                } else if (!answer.body.empty()) {
                    response.set_content(answer.body, answer.content_type);
                }
            });
        server_.start();
    }

    void answer(const std::string& path, Answer answer) {
        const std::scoped_lock lock(mutex_);
        answers_[path] = std::move(answer);
    }

    // Makes `path` redirect `count` times, through paths of its own and with each redirect
    // status in turn, the last time to `target`.
    void redirect(const std::string& path, int count, const std::string& target) {
        constexpr std::array statuses{301, 302, 303, 307, 308};
        std::string from = path;
        for (int i = 1; i <= count; ++i) {
            const std::string next = path + "-" + std::to_string(i);
            answer(from, {.status = statuses[static_cast<std::size_t>(i) % statuses.size()],
                          .body = "moved",
                          .content_type = "text/plain",
                          .location = i == count ? target : url(next)});
            from = next;
        }
    }

    std::vector<httplib::Request> requests() const {
        const std::scoped_lock lock(mutex_);
        return requests_;
    }

    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
    }

    // A client that trusts the test authority.
    http::Client client() const {
        auto client = http::Client::create({.ca_bundle = authority_.ca_file.string()});
        EXPECT_TRUE(client.has_value());
        return *client;
    }

  private:
    TestAuthority authority_;
    LoopbackServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<httplib::Request> requests_;
};

inline std::string description(std::string_view version, std::string_view url,
                               std::string_view signature) {
    return compact_json(nlohmann::json{
        {"version", version},
        {"notes", "Faster start"},
        {"pub_date", "2026-12-01T10:30:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}});
}

}  // namespace veydra::test
