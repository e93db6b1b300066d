// A service whose certificate no trusted root signed is refused, for the edit call and the download.
// Its own suite, since only it needs OpenSSL (to make the certificate) and a cpp-httplib built with
// it (to serve it). On Windows the same refusal comes from Schannel, in its own words.
#include "providers/volc_seededit/volc_seededit.h"

#include "support/local_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vellumia {
namespace {

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT

using test::LocalServer;
using test::ScopedEnv;

// Lets unique_ptr own the OpenSSL objects, so that a throw halfway through self_signed still frees
// what was made.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};

// A P-256 key and a certificate for 127.0.0.1 that signs itself.
std::pair<std::unique_ptr<EVP_PKEY, KeyDeleter>, std::unique_ptr<X509, CertDeleter>> self_signed()
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* raw_key = nullptr;
    // These calls return 1 on success and zero or a negative number on failure, hence the test for
    // <= 0. The order matters: the context must be initialised for key generation before it takes
    // a curve, and the curve must be set before the key is made.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") <= 0 ||
        EVP_PKEY_generate(ctx.get(), &raw_key) <= 0)
        throw std::runtime_error("cannot make a test key");
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(raw_key);

    std::unique_ptr<X509, CertDeleter> cert(X509_new());
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry
    // extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until an hour from now, so that the dates give no ground for a
    // refusal.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // The issuer is the subject's own name, which makes the chain end at this certificate.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    // The address is also given as a subject alternative name, so the host matches and only the
    // missing trust is left to object to.
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
        X509_add_ext(cert.get(), san, -1);
        // X509_add_ext stores a copy, so this one is still ours to free.
        X509_EXTENSION_free(san);
    }
    // Signing comes last because the signature covers the fields set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("cannot sign the test certificate");
    return {std::move(key), std::move(cert)};
}

TEST(Tls, ASelfSignedCertificateIsRefused)
{
    const auto [key, cert] = self_signed();
    LocalServer server(std::make_unique<httplib::SSLServer>(cert.get(), key.get()), "https");
    // Both handlers give good answers, so a client that accepted the certificate would get through
    // and reach ADD_FAILURE.
    server.post("/api/v3/images/generations", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data": [{"url": "https://r.example/1.png"}]})", "application/json");
    });
    server.get("/r/1.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(test::png_bytes(), "image/png");
    });
    server.start();
    // Set before the client is built and kept until the test ends.
    ScopedEnv base("ARK_BASE_URL", server.origin());
    DoubaoSeedEditClient client("sk-test");
    const QString dir = test::make_temp_dir("tls");

    const std::function<void()> calls[] = {
        [&] {
            DoubaoSeedEditClient::GenerateParams p;
            p.image_url = "https://img.example/a.png";
            client.generate(p);
        },
        [&] { client.download(server.url("/r/1.png"), dir.toStdString()); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "the certificate was accepted";
        } catch (const ClientError& e) {
            // The reason is checked too, since a refused connection or a timeout would also throw.
            EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
        }
    }
    // The handshake fails before any HTTP is sent, so neither call leaves a request, or its key,
    // with the server.
    EXPECT_TRUE(server.seen().empty());
}

#else

TEST(Tls, ASelfSignedCertificateIsRefused)
{
    GTEST_SKIP() << "cpp-httplib was built without OpenSSL: no TLS server to test against";
}

#endif

} // namespace
} // namespace vellumia
