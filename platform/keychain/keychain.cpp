/*
 * Implements keychain operations on an encrypted file. A Keychain holds only its path, a mutex
 * and, once unlocked, an UnlockState with the derived keys. Item operations take the object's
 * mutex, then a FolderLock for changes, then run a Transaction that reads, checks and decrypts the
 * file, edits the item list and, when changing it, seals and rewrites the whole file. unlock
 * derives the key and verifies the entire file before keeping it; a keyed password digest lets a
 * repeat unlock skip derivation.
 */
#include "platform/keychain/keychain.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/keychain/system_key.h"

namespace cv::security {

namespace kf = keychain_file;

namespace {

constexpr mode_t kKeychainMode = 0600;

bool Fail(HVError* error, OSStatus status) {
  HVSetError(error, OSStatusError(status));
  return false;
}

template <class T>
std::optional<T> Failed(HVError* error, OSStatus status) {
  Fail(error, status);
  return std::nullopt;
}

// Maps the errno of a file operation onto the nearest keychain status; anything unlisted becomes
// errSecIO.
OSStatus StatusForErrno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR: return errSecNoSuchKeychain;
    case EACCES:
    case EPERM:
    case EROFS: return errSecWrPerm;
    case ENOSPC:
    case EDQUOT: return errSecDskFull;
    case EFBIG:
    case EISDIR:
    case EINVAL: return errSecInvalidKeychain;
    case ENOMEM: return errSecAllocate;
    default: return errSecIO;
  }
}

OSStatus StatusForError(const HVError& error) {
  // Only POSIX errors carry an errno to map; errors from any other domain become errSecIO.
  return error.domain() == kHVPOSIXErrorDomain ? StatusForErrno(int(error.code())) : errSecIO;
}

// The folder part of a path: "/a/b/k.keychain" gives "/a/b", "/k.keychain" gives "/" and a bare
// "k.keychain" gives ".".
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Serialises read-modify-write cycles on the keychains of one folder across processes. The file
// itself cannot carry the lock: every write replaces it with a new file.
class FolderLock {
 public:
  // The lock is an exclusive flock on the folder itself, retried when a signal interrupts the
  // wait, and closing the descriptor in the destructor releases it. When the folder cannot be
  // opened, fd_ stays negative and no lock is held.
  explicit FolderLock(const std::string& path) : fd_(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

struct LoadedFile {
  Data bytes;
  kf::Header header;
};

// Reads at most kMaxFileSize + 1 bytes and parses the header; on failure *status holds the mapped
// read error or the parse error.
std::optional<LoadedFile> LoadFile(const std::string& path, OSStatus* status) {
  HVError readError;
  // One byte over the limit tells an oversized file from one at the limit.
  auto bytes = fs::ReadFile(path, &readError, kf::kMaxFileSize + 1);
  if (!bytes) {
    *status = StatusForError(readError);
    return std::nullopt;
  }
  auto header = kf::ParseHeader(*bytes, status);
  if (!header) return std::nullopt;
  return LoadedFile{std::move(*bytes), *header};
}

// The nonce and ciphertext length are left out because each save changes them. A file rewritten
// under the same password still matches; one recreated with a new salt or derivation does not.
bool SameKeyMaterial(const kf::Header& a, const kf::Header& b) {
  return a.derivation == b.derivation && a.salt == b.salt && a.check == b.check;
}

// 16 random bytes written as 32 lowercase hex digits.
std::string NewIdentifier() {
  uint8_t bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  std::string identifier;
  for (uint8_t byte : bytes) identifier += Format("%02x", byte);
  return identifier;
}

void Cleanse(Data& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void CleanseItems(std::vector<kf::StoredItem>& items) {
  for (auto& stored : items) Cleanse(stored.secret);
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The key of an unlocked keychain, for the file identity (derivation, salt, check) it was derived
// for, and a keyed digest of the password that produced it, so unlocking again with the same
// password skips the slow derivation.
struct Keychain::UnlockState {
  kf::Header header;
  DerivedKeys keys;
  // A random key drawn for each state, so the stored digest can only be compared by this state.
  std::array<uint8_t, 32> digestKey{};
  std::array<uint8_t, 32> passwordDigest{};

  ~UnlockState() {
    OPENSSL_cleanse(digestKey.data(), digestKey.size());
    OPENSSL_cleanse(passwordDigest.data(), passwordDigest.size());
  }

  // HMAC-SHA256 of the password under digestKey; an empty password is passed as a non-null pointer
  // with length 0.
  std::array<uint8_t, 32> digest(std::span<const uint8_t> password) const {
    std::array<uint8_t, 32> out{};
    unsigned length = 0;
    static const uint8_t kNothing = 0;
    HMAC(EVP_sha256(), digestKey.data(), int(digestKey.size()), password.empty() ? &kNothing : password.data(),
         password.size(), out.data(), &length);
    return out;
  }

  // Fills in the header and the password digest only; the caller must still derive `keys`.
  static std::unique_ptr<UnlockState> Make(const kf::Header& header, std::span<const uint8_t> password) {
    auto state = std::make_unique<UnlockState>();
    state->header = header;
    RAND_bytes(state->digestKey.data(), int(state->digestKey.size()));
    state->passwordDigest = state->digest(password);
    return state;
  }
};

// One operation on the unlocked file's items, under the object's lock and, for changes, the
// folder's lock.
class Keychain::Transaction {
 public:
  explicit Transaction(Keychain& keychain) : keychain_(keychain) {}
  // Decrypted secrets are wiped when the transaction ends, whether or not it saved.
  ~Transaction() { CleanseItems(items_); }

  // Reads and decrypts the file. errSecInteractionNotAllowed when the keychain is locked or the
  // file was replaced by one with another key.
  bool load(HVError* error) {
    OSStatus status = errSecSuccess;
    // The file is read before the lock state is checked, so a missing or damaged file reports its
    // own status even while locked.
    auto file = LoadFile(keychain_.path_, &status);
    if (!file) return Fail(error, status);
    if (!keychain_.unlocked_) return Fail(error, errSecInteractionNotAllowed);
    if (!SameKeyMaterial(file->header, keychain_.unlocked_->header)) {
      // A different salt, derivation or check means the keys no longer fit; they are dropped,
      // leaving the keychain locked.
      keychain_.unlocked_.reset();
      return Fail(error, errSecInteractionNotAllowed);
    }
    auto plaintext = kf::Open(file->bytes, file->header, keychain_.unlocked_->keys, &status);
    if (!plaintext) return Fail(error, status);
    auto items = kf::DecodeItems(*plaintext, &status);
    Cleanse(*plaintext);
    if (!items) return Fail(error, status);
    items_ = std::move(*items);
    return true;
  }

  // Requires unlocked_, which a successful load or Create sets. Seals the current item list under
  // the unlocked header and replaces the file in one step with mode 0600.
  bool save(HVError* error) {
    OSStatus status = errSecSuccess;
    auto plaintext = kf::EncodeItems(items_, &status);
    if (!plaintext) return Fail(error, status);
    auto file = kf::Seal(keychain_.unlocked_->header, keychain_.unlocked_->keys, *plaintext, &status);
    Cleanse(*plaintext);
    if (!file) return Fail(error, status);
    HVError writeError;
    if (!fs::WriteFileAtomically(keychain_.path_, *file, kKeychainMode, &writeError)) {
      return Fail(error, StatusForError(writeError));
    }
    return true;
  }

  std::vector<kf::StoredItem>& items() { return items_; }

  // Linear search for the first item whose service and account both match exactly.
  std::vector<kf::StoredItem>::iterator find(std::string_view service, std::string_view account) {
    return std::find_if(items_.begin(), items_.end(), [&](const kf::StoredItem& stored) {
      return stored.item.attributes.service == service && stored.item.attributes.account == account;
    });
  }
  // Looks up by the random identifier given at creation, which modifyItem never changes.
  std::vector<kf::StoredItem>::iterator find(const std::string& identifier) {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const kf::StoredItem& stored) { return stored.item.identifier == identifier; });
  }

 private:
  Keychain& keychain_;
  std::vector<kf::StoredItem> items_;
};

Keychain::Keychain(std::string path) : path_(std::move(path)) {}
Keychain::~Keychain() = default;

std::optional<std::string> Keychain::DomainDefaultPath(PreferencesDomain domain, HVError* error) {
  if (domain != PreferencesDomain::System) return Failed<std::string>(error, errSecNoDefaultKeychain);
  return RootPath("/Library/Keychains/System.keychain");
}

// Compares the path text exactly, so another spelling of the same file is not treated as the
// system default.
bool Keychain::isSystemDefault() const {
  auto systemPath = DomainDefaultPath(PreferencesDomain::System);
  return systemPath && *systemPath == path_;
}

std::shared_ptr<Keychain> Keychain::Open(const std::string& path, HVError* error) {
  if (path.empty()) {
    Fail(error, errSecParam);
    return nullptr;
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Keychain>(new Keychain(path));
}

std::shared_ptr<Keychain> Keychain::Create(const std::string& path, const std::optional<std::string>& password,
                                           bool promptUser, const KeychainAccess* initialAccess, HVError* error,
                                           const KeyDerivation& derivation) {
  if (path.empty() || !derivation.withinBounds()) {
    Fail(error, errSecParam);
    return nullptr;
  }
  if (promptUser) {
    Fail(error, errSecInteractionNotAllowed);
    return nullptr;
  }
  std::shared_ptr<Keychain> keychain(new Keychain(path));
  std::optional<std::array<uint8_t, kSystemKeyLength>> systemKey;
  std::span<const uint8_t> secret;
  if (password) {
    secret = Bytes(*password);
  } else if (keychain->isSystemDefault()) {
    if (!(systemKey = CopySystemKey(error))) return nullptr;
    secret = *systemKey;
  } else {
    Fail(error, errSecParam);
    return nullptr;
  }

  HVError folderError;
  // Missing folders are created before the locks are taken, because FolderLock opens the folder.
  if (!fs::CreateDirectories(FolderOf(path), 0755, &folderError)) {
    Fail(error, StatusForError(folderError));
    return nullptr;
  }
  std::lock_guard guard(keychain->lock_);
  FolderLock folderLock(path);
  // Checked under the folder lock, so two processes creating the same path cannot both pass.
  if (fs::Exists(path)) {
    Fail(error, errSecDuplicateKeychain);
    return nullptr;
  }
  OSStatus status = errSecSuccess;
  auto header = kf::NewHeader(derivation, &status);
  if (!header) {
    Fail(error, status);
    return nullptr;
  }
  // UnlockState is made from the header before its check is set, so state->header is replaced
  // below with the finished header that the file carries.
  auto state = UnlockState::Make(*header, secret);
  if (!DeriveKeys(derivation, secret, header->salt, state->keys)) {
    Fail(error, errSecAllocate);
    return nullptr;
  }
  if (systemKey) OPENSSL_cleanse(systemKey->data(), systemKey->size());
  // The check covers only the bytes before it, so computing it here, on an otherwise complete
  // header, gives the value that DeriveAndCheck recomputes later.
  header->check = kf::PasswordCheck(*header, state->keys);
  state->header = *header;
  keychain->unlocked_ = std::move(state);
  if (initialAccess) keychain->initialAccess_ = *initialAccess;
  // Saving without a load writes the empty item list, which becomes the new file.
  Transaction transaction(*keychain);
  if (!transaction.save(error)) return nullptr;
  return keychain;
}

std::optional<uint32_t> Keychain::status(HVError* error) const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return Failed<uint32_t>(error, StatusForErrno(errno));
  if (!S_ISREG(info.st_mode)) return Failed<uint32_t>(error, errSecInvalidKeychain);
  uint32_t bits = 0;
  {
    std::lock_guard guard(lock_);
    if (unlocked_) bits |= kSecUnlockStateStatus;
  }
  // Access is tested with the effective user and group, as the file operations will use them.
  if (::faccessat(AT_FDCWD, path_.c_str(), R_OK, AT_EACCESS) == 0) bits |= kSecReadPermStatus;
  // Writing replaces the file, which takes the folder.
  if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) == 0 &&
      ::faccessat(AT_FDCWD, FolderOf(path_).c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
    bits |= kSecWritePermStatus;
  }
  return bits;
}

bool Keychain::unlock(const std::optional<std::span<const uint8_t>>& password, HVError* error) {
  // The mutex is held for the whole unlock, including the slow derivation, so other calls on this
  // object wait.
  std::lock_guard guard(lock_);
  OSStatus status = errSecSuccess;
  auto file = LoadFile(path_, &status);
  if (!file) return Fail(error, status);

  std::optional<std::array<uint8_t, kSystemKeyLength>> systemKey;
  std::span<const uint8_t> secret;
  if (password) {
    secret = *password;
  } else if (isSystemDefault()) {
    if (!(systemKey = CopySystemKey(error))) return false;
    secret = *systemKey;
  } else {
    return Fail(error, errSecInteractionNotAllowed);
  }

  std::unique_ptr<UnlockState> state;
  // Fast path: when the file identity is the same and the password's digest matches, compared in
  // constant time, the existing keys are reused without deriving.
  if (unlocked_ && SameKeyMaterial(unlocked_->header, file->header) &&
      CRYPTO_memcmp(unlocked_->digest(secret).data(), unlocked_->passwordDigest.data(), 32) == 0) {
    state = std::move(unlocked_);
  } else {
    // The old key is dropped first, so a wrong password leaves the keychain locked rather than
    // unlocked with the previous key.
    unlocked_.reset();
    state = UnlockState::Make(file->header, secret);
    if (!kf::DeriveAndCheck(file->header, secret, state->keys, &status)) {
      if (systemKey) OPENSSL_cleanse(systemKey->data(), systemKey->size());
      return Fail(error, status);
    }
  }
  if (systemKey) OPENSSL_cleanse(systemKey->data(), systemKey->size());

  // The password is right; the rest of the file must be intact too.
  auto plaintext = kf::Open(file->bytes, file->header, state->keys, &status);
  // Any failure from here on returns with unlocked_ empty, even on the fast path, because the
  // state was moved out.
  if (!plaintext) return Fail(error, status);
  auto items = kf::DecodeItems(*plaintext, &status);
  Cleanse(*plaintext);
  if (!items) return Fail(error, status);
  // The decoded items only prove the file is readable; their secrets are wiped and then discarded.
  CleanseItems(*items);
  unlocked_ = std::move(state);
  return true;
}

void Keychain::lock() {
  std::lock_guard guard(lock_);
  unlocked_.reset();
}

std::optional<KeychainItem> Keychain::findGenericPassword(std::string_view service, std::string_view account,
                                                          Data* secret, HVError* error) {
  std::lock_guard guard(lock_);
  // Read-only, so no folder lock is taken: writers replace the file whole, and a read sees either
  // the old or the new version.
  Transaction transaction(*this);
  if (!transaction.load(error)) return std::nullopt;
  auto found = transaction.find(service, account);
  if (found == transaction.items().end()) return Failed<KeychainItem>(error, errSecItemNotFound);
  // The secret is copied out; the transaction's copy is wiped when the transaction ends.
  if (secret) *secret = found->secret;
  return found->item;
}

std::optional<KeychainItem> Keychain::addGenericPassword(const GenericPasswordAttributes& attributes,
                                                         std::span<const uint8_t> secret,
                                                         const KeychainAccess* access, HVError* error) {
  // Size limits are checked before any lock is taken or the file is read.
  if (!kf::WithinItemLimits(attributes, secret.size())) return Failed<KeychainItem>(error, errSecDataTooLarge);
  std::lock_guard guard(lock_);
  // The folder lock spans load through save, so no other process's change can land between them
  // and be lost.
  FolderLock folderLock(path_);
  Transaction transaction(*this);
  if (!transaction.load(error)) return std::nullopt;
  if (transaction.find(attributes.service, attributes.account) != transaction.items().end()) {
    return Failed<KeychainItem>(error, errSecDuplicateItem);
  }
  if (transaction.items().size() >= kf::kMaxItems) return Failed<KeychainItem>(error, errSecDataTooLarge);
  kf::StoredItem stored;
  stored.item.identifier = NewIdentifier();
  stored.item.attributes = attributes;
  // Access falls back from the argument, to the keychain's initialAccess_, to access for the
  // caller's effective user and group with kSecUseOnlyUID.
  if (access) {
    stored.item.access = *access;
  } else if (initialAccess_) {
    stored.item.access = *initialAccess_;
  } else {
    stored.item.access = KeychainAccess{::geteuid(), ::getegid(), kSecUseOnlyUID, {}};
  }
  stored.item.created = stored.item.modified = Date::Now();
  stored.secret.assign(secret.begin(), secret.end());
  KeychainItem item = stored.item;
  transaction.items().push_back(std::move(stored));
  if (!transaction.save(error)) return std::nullopt;
  return item;
}

std::optional<KeychainItem> Keychain::modifyItem(const KeychainItem& item, const GenericPasswordAttributes* attributes,
                                                 std::optional<std::span<const uint8_t>> secret, HVError* error) {
  std::lock_guard guard(lock_);
  FolderLock folderLock(path_);
  Transaction transaction(*this);
  if (!transaction.load(error)) return std::nullopt;
  auto found = transaction.find(item.identifier);
  if (found == transaction.items().end()) return Failed<KeychainItem>(error, errSecInvalidItemRef);
  // Without new attributes the item keeps its own. The size check then uses the new secret's size
  // or, without a new secret, the stored secret's size.
  const GenericPasswordAttributes& newAttributes = attributes ? *attributes : found->item.attributes;
  if (!kf::WithinItemLimits(newAttributes, secret ? secret->size() : found->secret.size())) {
    return Failed<KeychainItem>(error, errSecDataTooLarge);
  }
  auto other = transaction.find(newAttributes.service, newAttributes.account);
  // Finding the item itself is allowed, so changing only the secret, or keeping the same service
  // and account, passes.
  if (other != transaction.items().end() && other != found) return Failed<KeychainItem>(error, errSecDuplicateItem);
  found->item.attributes = newAttributes;
  if (secret) {
    Cleanse(found->secret);
    found->secret.assign(secret->begin(), secret->end());
  }
  found->item.modified = Date::Now();
  KeychainItem result = found->item;
  if (!transaction.save(error)) return std::nullopt;
  return result;
}

bool Keychain::deleteItem(const KeychainItem& item, HVError* error) {
  std::lock_guard guard(lock_);
  FolderLock folderLock(path_);
  Transaction transaction(*this);
  if (!transaction.load(error)) return false;
  auto found = transaction.find(item.identifier);
  if (found == transaction.items().end()) return Fail(error, errSecInvalidItemRef);
  Cleanse(found->secret);
  transaction.items().erase(found);
  return transaction.save(error);
}

bool Keychain::deleteKeychain(HVError* error) {
  std::lock_guard guard(lock_);
  FolderLock folderLock(path_);
  // The key is forgotten first, even when removing the file then fails.
  unlocked_.reset();
  struct stat info {};
  // lstat does not follow links, so a symbolic link at the path is removed itself rather than its
  // target; a directory there is refused.
  if (::lstat(path_.c_str(), &info) != 0) return Fail(error, StatusForErrno(errno));
  if (S_ISDIR(info.st_mode)) return Fail(error, errSecInvalidKeychain);
  if (::unlink(path_.c_str()) != 0) return Fail(error, StatusForErrno(errno));
  return true;
}

}  // namespace cv::security
