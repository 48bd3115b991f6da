/*
 * Tests the test CA writer by checking its files with OpenSSL's own verification and name checks.
 * Each test gets a fresh temporary folder in SetUp, which TearDown deletes. The first test writes
 * a CA, checks that the server certificate chains to the root for server use and names only the
 * loopback hosts, and checks the key file mode. The second checks that EnsureTestCA keeps a usable
 * set and replaces the set once the server certificate is corrupted. The third blocks folder
 * creation with a plain file and expects an error code.
 */
#include "tools/tls/tls_test_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "platform/fs/files.h"

namespace cv::tls {
namespace {

// Deleter that lets CertPtr release certificates with X509_free.
struct CertFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

// Returns null when the file cannot be read or holds no PEM certificate. Only the first
// certificate in the text is parsed. The memory BIO reads straight from text's buffer, which stays
// alive until the BIO is freed.
CertPtr Load(const std::string& path) {
  auto text = fs::ReadTextFile(path);
  if (!text) return nullptr;
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  CertPtr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

class TLSTestCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/tls-test-ca-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::RemoveTree(folder_); }
  std::string folder_;
};

TEST_F(TLSTestCATest, ServerCertificateChainsToRootForLoopbackNames) {
  HVError error;
  auto files = WriteTestCA(folder_ + "/tls", &error);
  ASSERT_TRUE(files) << Describe(error);

  CertPtr root = Load(files->caFile);
  CertPtr server = Load(files->certificateFile);
  ASSERT_TRUE(root && server);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // The store holds only the root and no intermediates are passed, so verification succeeds only
  // if the root signed the server certificate directly.
  X509_STORE_add_cert(store, root.get());
  X509_STORE_CTX_init(context, store, server.get(), nullptr);
  X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(context), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);

  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  // Compared with "not 1" because X509_check_host returns 0 on a mismatch and a negative value on
  // error.
  EXPECT_NE(X509_check_host(server.get(), "example.com", 0, 0, nullptr), 1);
  // A result of 0 means the server certificate is not a CA, so it cannot issue further
  // certificates.
  EXPECT_EQ(X509_check_ca(server.get()), 0);

  struct stat info {};
  ASSERT_EQ(::stat(files->keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TLSTestCATest, EnsureKeepsUsableFilesAndReplacesBrokenOnes) {
  auto first = EnsureTestCA(folder_);
  ASSERT_TRUE(first);
  auto rootText = fs::ReadTextFile(first->caFile);

  auto again = EnsureTestCA(folder_);
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::ReadTextFile(again->caFile), rootText);

  // Once the server certificate is corrupted the set is unusable, so EnsureTestCA generates a new
  // root as well, which is why the root text must differ afterwards.
  ASSERT_TRUE(fs::WriteFileAtomically(first->certificateFile, std::string_view("not a certificate")));
  auto repaired = EnsureTestCA(folder_);
  ASSERT_TRUE(repaired);
  EXPECT_NE(fs::ReadTextFile(repaired->caFile), rootText);
  EXPECT_TRUE(Load(repaired->certificateFile));
}

TEST_F(TLSTestCATest, UnwritableFolderFailsWithError) {
  // A regular file where a folder is expected makes creating folder_/file/tls fail.
  ASSERT_TRUE(fs::WriteFileAtomically(folder_ + "/file", std::string_view("x")));
  HVError error;
  EXPECT_FALSE(WriteTestCA(folder_ + "/file/tls", &error));
  EXPECT_NE(error.code(), 0);
}

}  // namespace
}  // namespace cv::tls
