/*
 * Writes a xar archive from queued entries. The add methods only collect entries. write then runs
 * fixed steps: buildTree makes a tree with implied folders and ids, and storeData encodes each
 * regular file into a temporary heap file. The TOC XML is built and zlib-compressed, repeating
 * until the reserved signature sizes equal the real ones. Header, compressed TOC, checksum,
 * signatures and heap are then copied into a second temporary file that is renamed over the
 * target. TOC offsets count from the heap start, where the checksum and signatures come before the
 * file data. EntryFaults and ArchiveFaults let tests write wrong lengths, checksums or signatures.
 */
#include "platform/xar/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/xar/digest.h"
#include "platform/xar/format.h"

namespace cv::xar {

namespace {

// Copy buffer size for reading sources and copying the heap.
constexpr size_t kChunk = 64 * 1024;
// addTree refuses folders nested more than this many levels below its starting folder.
constexpr size_t kMaxTreeDepth = 256;
// From round 4 (half of this) on, shorter signatures are padded, and a longer one reserves 16
// spare bytes.
constexpr int kSignatureSizeRounds = 8;

bool Fail(HVError* error, int code, const std::string& message, const std::string& path = {}) {
  HVError out = HVError::WithDescription(std::string(kErrorDomain), code, message);
  // The path goes into the user info under the file-path key only when one is given.
  if (!path.empty()) out.userInfo()[std::string(kHVFilePathErrorKey)] = path;
  HVSetError(error, std::move(out));
  return false;
}

// "<what> <subject>: <system message>" for the errno of the call that just failed.
bool FailErrno(HVError* error, const char* what, const std::string& subject, const std::string& path = {}) {
  // errno is saved first, because building the message may change it.
  int code = errno;
  return Fail(error, code, cv::Format("%s %@: %s", what, subject, std::strerror(code)), path);
}


// "a" gives ".", "/a" gives "/", and "a/b/c" gives "a/b". Temporary files are made here so the
// final rename stays on one filesystem.
std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A different, still well-formed hexadecimal checksum.
std::string Damaged(std::string hex) {
  // A first character of '0' becomes '1' and any other becomes '0', so the result always differs.
  // An empty string comes back empty.
  if (!hex.empty()) hex[0] = hex[0] == '0' ? '1' : '0';
  return hex;
}

void AppendText(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).text().set(text.c_str());
}

// length counts the encoded bytes in the heap and size the original bytes. The two checksums are
// hex over the encoded and the original bytes respectively.
struct Stored {
  uint64_t offset = 0;  // from the start of the file data area
  uint64_t length = 0;
  uint64_t size = 0;
  std::string archivedChecksum;
  std::string extractedChecksum;
};

// A node is implied when it was created only because a deeper path needed its folder; an explicit
// entry for that path replaces it later. children are indexes into Impl::nodes, and id is assigned
// in document order starting at 1.
struct Node {
  WriterEntry entry;
  std::string name;
  bool implied = false;
  std::vector<size_t> children;
  uint64_t id = 0;
  bool hardlinkOriginal = false;
  uint64_t hardlinkTo = 0;  // id of the original
  std::optional<Stored> stored;
};

class TemporaryFile {
 public:
  // Closes the descriptor and deletes the file unless keep has cleared the path. After keep, the
  // descriptor is still closed.
  ~TemporaryFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  // A file in `folder` that disappears with this object unless kept.
  bool create(const std::string& folder, const std::string& stem) {
    std::string pattern = folder + "/" + stem + ".XXXXXX";
    // mkstemp creates the file with owner-only permissions and fills in the XXXXXX of pattern in
    // place.
    fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    path = pattern;
    return true;
  }
  void keep() { path.clear(); }
  int fd = -1;
  std::string path;
};

}  // namespace

// entries keeps add order. nodes and top (the indexes of top-level nodes) are rebuilt from entries
// by each buildTree.
struct Writer::Impl {
  WriteOptions options;
  std::vector<WriterEntry> entries;

  std::vector<Node> nodes;
  std::vector<size_t> top;

  bool buildTree(HVError* error);
  bool storeData(int heap, HVError* error);
  bool storeOne(Node& node, int heap, uint64_t& position, HVError* error);
  std::string tocXml(uint64_t checksumSize, const std::vector<uint64_t>& signatureSizes, HVError* error) const;
  void appendFile(pugi::xml_node parent, const Node& node, uint64_t dataStart) const;
};

Writer::Writer(WriteOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
Writer::~Writer() = default;

void Writer::add(WriterEntry entry) { impl_->entries.push_back(std::move(entry)); }

void Writer::addFile(const std::string& path, cv::Data contents, uint32_t mode) {
  WriterEntry entry;
  entry.path = path;
  entry.contents = std::move(contents);
  entry.mode = mode;
  add(std::move(entry));
}

void Writer::addFolder(const std::string& path, uint32_t mode) {
  WriterEntry entry;
  entry.path = path;
  entry.type = FileType::Directory;
  entry.mode = mode;
  add(std::move(entry));
}

void Writer::addSymlink(const std::string& path, const std::string& target) {
  WriterEntry entry;
  entry.path = path;
  entry.type = FileType::Symlink;
  entry.linkTarget = target;
  add(std::move(entry));
}

// Walks the tree with an explicit stack instead of recursion. Each folder's names are sorted, so
// the result does not depend on readdir order. Regular files are recorded by source path and read
// only when write runs.
bool Writer::addTree(const std::string& folder, const std::string& prefix, HVError* error) {
  struct Pending {
    std::string source;
    std::string archivePath;
    size_t depth;
  };
  std::vector<Pending> stack{{folder, prefix, 0}};
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    // Depth counts levels below folder, which is depth 0.
    if (item.depth > kMaxTreeDepth) return Fail(error, ELOOP, "Folder tree is too deep", item.source);
    DIR* dir = ::opendir(item.source.c_str());
    if (!dir) return FailErrno(error, "Cannot read", item.source, item.source);
    std::vector<std::string> names;
    while (struct dirent* found = ::readdir(dir)) {
      std::string_view name = found->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::vector<Pending> folders;
    for (const std::string& name : names) {
      std::string source = item.source + "/" + name;
      struct stat info {};
      // lstat does not follow links, so a symlink is archived as a link instead of as its target.
      if (::lstat(source.c_str(), &info) != 0) {
        return FailErrno(error, "Cannot read", source, source);
      }
      WriterEntry entry;
      entry.path = item.archivePath.empty() ? name : item.archivePath + "/" + name;
      entry.mode = info.st_mode & 07777;
      entry.uid = info.st_uid;
      entry.gid = info.st_gid;
      // The two lookups share one buffer. That works because the user name is copied into entry
      // before getgrgid_r reuses it. A failed lookup leaves the name unset but keeps the numeric
      // id.
      char buffer[4096];
      struct passwd user {};
      struct passwd* userFound = nullptr;
      if (::getpwuid_r(info.st_uid, &user, buffer, sizeof buffer, &userFound) == 0 && userFound) {
        entry.user = userFound->pw_name;
      }
      struct group group {};
      struct group* groupFound = nullptr;
      if (::getgrgid_r(info.st_gid, &group, buffer, sizeof buffer, &groupFound) == 0 && groupFound) {
        entry.group = groupFound->gr_name;
      }
      // Only whole seconds of the modification time are kept.
      entry.modificationTime = cv::Date{static_cast<double>(info.st_mtim.tv_sec)};
      if (S_ISREG(info.st_mode)) {
        entry.sourcePath = source;
      } else if (S_ISDIR(info.st_mode)) {
        entry.type = FileType::Directory;
        folders.push_back({source, entry.path, item.depth + 1});
      } else if (S_ISLNK(info.st_mode)) {
        entry.type = FileType::Symlink;
        // Sized from lstat's st_size plus 256 spare bytes. readlink neither terminates the string
        // nor reports truncation, so the returned length sets the final size.
        std::string target(static_cast<size_t>(std::max<off_t>(info.st_size, 0)) + 256, '\0');
        ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
        if (length < 0) return FailErrno(error, "Cannot read the link", source, source);
        target.resize(static_cast<size_t>(length));
        entry.linkTarget = target;
      } else {
        // Devices, sockets and FIFOs stop the whole walk with ENOTSUP.
        return Fail(error, ENOTSUP, cv::Format("Cannot archive the special file %@", source), source);
      }
      add(std::move(entry));
    }
    // Depth first, in name order.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back(std::move(*it));
  }
  return true;
}

// Each path's folders are looked up in byPath, keyed by the joined prefix, and created as implied
// folders when missing. Example: "a/b" first creates an implied "a" with "b" under it. A later
// explicit "a" then takes over that node, keeping its place and children. A prefix that names a
// non-folder fails with ENOTDIR.
bool Writer::Impl::buildTree(HVError* error) {
  nodes.clear();
  top.clear();
  std::map<std::string, size_t> byPath;
  auto attach = [&](std::optional<size_t> parent, size_t index) {
    if (parent) {
      nodes[*parent].children.push_back(index);
    } else {
      top.push_back(index);
    }
  };
  for (const WriterEntry& entry : entries) {
    // Raw-name entries skip path splitting: they become top-level nodes named by their whole path
    // and are not entered in byPath.
    if (entry.rawName) {
      nodes.push_back(Node{entry, entry.path});
      top.push_back(nodes.size() - 1);
      continue;
    }
    auto parts = PathComponents(entry.path);
    if (parts.empty()) return Fail(error, EINVAL, cv::Format("Entry without a path (%@)", entry.path));
    std::optional<size_t> parent;
    std::string key;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      key = key.empty() ? parts[i] : key + "/" + parts[i];
      auto found = byPath.find(key);
      if (found == byPath.end()) {
        Node folder;
        folder.entry.path = key;
        folder.entry.type = FileType::Directory;
        folder.name = parts[i];
        folder.implied = true;
        nodes.push_back(std::move(folder));
        attach(parent, nodes.size() - 1);
        found = byPath.emplace(key, nodes.size() - 1).first;
      } else if (nodes[found->second].entry.type != FileType::Directory) {
        return Fail(error, ENOTDIR, cv::Format("%@ lies beneath a non-folder entry", entry.path));
      }
      parent = found->second;
    }
    key = key.empty() ? parts.back() : key + "/" + parts.back();
    auto found = byPath.find(key);
    // Only an implied node is replaced in place. A path given twice explicitly gets two nodes, and
    // byPath then names the later one.
    if (found != byPath.end() && nodes[found->second].implied) {
      nodes[found->second].entry = entry;
      nodes[found->second].implied = false;
      continue;
    }
    nodes.push_back(Node{entry, parts.back()});
    attach(parent, nodes.size() - 1);
    byPath[key] = nodes.size() - 1;
  }

  // Ids in document order.
  uint64_t nextId = 1;
  // Preorder numbering with an explicit stack. For top [A, B] where A has child C, the ids are
  // A=1, C=2 and B=3.
  std::vector<size_t> stack(top.rbegin(), top.rend());
  while (!stack.empty()) {
    size_t index = stack.back();
    stack.pop_back();
    nodes[index].id = nextId++;
    for (auto it = nodes[index].children.rbegin(); it != nodes[index].children.rend(); ++it) stack.push_back(*it);
  }

  // Runs after numbering because hardlinkTo stores the original's id. The target is looked up by
  // archive path and must be a File entry, so a link to a link or to a raw-name entry fails.
  for (Node& node : nodes) {
    if (node.entry.type != FileType::Hardlink) continue;
    auto original = byPath.find(std::string(node.entry.linkTarget));
    if (original == byPath.end() || nodes[original->second].entry.type != FileType::File) {
      return Fail(error, EINVAL, cv::Format("Hard link %@ names no file (%@)", node.entry.path, node.entry.linkTarget));
    }
    nodes[original->second].hardlinkOriginal = true;
    node.hardlinkTo = nodes[original->second].id;
  }
  return true;
}

// Uses a fresh encoder per file. The archived digest sees the encoded bytes written to the heap
// and the extracted digest the original bytes. "none" turns both off. offset is the heap position
// before this file, and position advances by the encoded length.
bool Writer::Impl::storeOne(Node& node, int heap, uint64_t& position, HVError* error) {
  const WriterEntry& entry = node.entry;
  auto encoder = Encoder::Create(options.encoding);
  if (!encoder) return Fail(error, ENOTSUP, "The writer encodes only gzip or stored data");
  std::optional<Digest> archived;
  std::optional<Digest> extracted;
  if (options.fileChecksum != "none") {
    archived = Digest::Create(options.fileChecksum);
    extracted = Digest::Create(options.fileChecksum);
    if (!archived || !extracted) return Fail(error, EINVAL, cv::Format("Unknown checksum %@", options.fileChecksum));
  }
  Stored stored;
  stored.offset = position;
  int writeErrno = 0;
  // A write failure saves errno so the final message can report it; encoder failures that write
  // nothing are reported as EIO.
  Sink toHeap = [&](std::span<const uint8_t> chunk) {
    if (archived) archived->update(chunk);
    if (!fs::WriteAll(heap, chunk)) {
      writeErrno = errno;
      return false;
    }
    stored.length += chunk.size();
    return true;
  };
  auto feed = [&](std::span<const uint8_t> chunk) {
    if (extracted) extracted->update(chunk);
    stored.size += chunk.size();
    return encoder->feed(chunk, toHeap) == CodecStatus::Ok;
  };
  bool ok = true;
  if (!entry.sourcePath.empty()) {
    // O_NOFOLLOW makes the open fail if a symlink replaced the file after it was listed.
    int fd = ::open(entry.sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      return FailErrno(error, "Cannot read", entry.sourcePath, entry.sourcePath);
    }
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
      ssize_t got = ::read(fd, buffer.data(), buffer.size());
      // A read interrupted by a signal is retried.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        int code = errno;
        ::close(fd);
        return Fail(error, code, cv::Format("Cannot read %@: %s", entry.sourcePath, std::strerror(code)),
                    entry.sourcePath);
      }
      if (got == 0) break;
      if (!feed({buffer.data(), static_cast<size_t>(got)})) {
        ok = false;
        break;
      }
    }
    ::close(fd);
  } else {
    ok = feed(entry.contents);
  }
  // finish flushes the encoder's remaining output through the same sink, so it still counts toward
  // length and the archived digest.
  if (ok) ok = encoder->finish(toHeap) == CodecStatus::Ok;
  if (!ok) {
    return Fail(error, writeErrno ? writeErrno : EIO,
                cv::Format("Cannot store %@: %s", entry.path, std::strerror(writeErrno ? writeErrno : EIO)),
                entry.path);
  }
  if (archived) stored.archivedChecksum = HexString(archived->finish());
  if (extracted) stored.extractedChecksum = HexString(extracted->finish());
  position += stored.length;
  node.stored = std::move(stored);
  return true;
}

// Visits nodes in the same preorder as the ids, so heap offsets rise in document order. Only File
// nodes get data; a hard link refers to its original's data.
bool Writer::Impl::storeData(int heap, HVError* error) {
  uint64_t position = 0;
  std::vector<size_t> stack(top.rbegin(), top.rend());
  while (!stack.empty()) {
    Node& node = nodes[stack.back()];
    stack.pop_back();
    if (node.entry.type == FileType::File && !storeOne(node, heap, position, error)) return false;
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) stack.push_back(*it);
  }
  return true;
}

// The original of a hard link is written as type hardlink with link="original", and each link
// refers to the original's id. Mode defaults to 0644 for files and hard links and 0755 otherwise,
// printed as four octal digits. A set options.owner overrides every entry's ownership; otherwise
// missing entry values fall back to a default Ownership.
void Writer::Impl::appendFile(pugi::xml_node parent, const Node& node, uint64_t dataStart) const {
  const WriterEntry& entry = node.entry;
  pugi::xml_node file = parent.append_child("file");
  file.append_attribute("id").set_value(std::to_string(node.id).c_str());
  AppendText(file, "name", node.name);
  pugi::xml_node type = file.append_child("type");
  if (node.hardlinkOriginal) {
    type.text().set("hardlink");
    type.append_attribute("link").set_value("original");
  } else if (entry.type == FileType::Hardlink) {
    type.text().set("hardlink");
    type.append_attribute("link").set_value(std::to_string(node.hardlinkTo).c_str());
  } else {
    type.text().set(std::string(TypeName(entry.type)).c_str());
  }
  if (entry.type == FileType::Symlink) {
    pugi::xml_node link = file.append_child("link");
    link.append_attribute("type").set_value("file");
    link.text().set(entry.linkTarget.c_str());
  }
  if (entry.type == FileType::CharacterDevice || entry.type == FileType::BlockDevice) {
    pugi::xml_node device = file.append_child("device");
    AppendText(device, "major", "1");
    AppendText(device, "minor", "3");
  }
  uint32_t defaultMode = entry.type == FileType::File || entry.type == FileType::Hardlink ? 0644 : 0755;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", entry.mode.value_or(defaultMode) & 07777);
  AppendText(file, "mode", mode);
  Ownership owner = options.owner.value_or(Ownership{});
  bool override = options.owner.has_value();
  AppendText(file, "uid", std::to_string(override ? owner.uid : entry.uid.value_or(owner.uid)));
  AppendText(file, "user", override ? owner.user : entry.user.value_or(owner.user));
  AppendText(file, "gid", std::to_string(override ? owner.gid : entry.gid.value_or(owner.gid)));
  AppendText(file, "group", override ? owner.group : entry.group.value_or(owner.group));
  if (entry.modificationTime) AppendText(file, "mtime", FormatTime(*entry.modificationTime, true));
  // Only nodes with stored data get a data element. Each declared value uses the fault override
  // when one is set, and offsets are shifted by dataStart past the checksum and signatures.
  if (node.stored) {
    const Stored& stored = *node.stored;
    const EntryFaults& faults = entry.faults;
    pugi::xml_node data = file.append_child("data");
    AppendText(data, "length", std::to_string(faults.declaredLength.value_or(stored.length)));
    AppendText(data, "offset", std::to_string(faults.declaredOffset.value_or(dataStart + stored.offset)));
    AppendText(data, "size", std::to_string(faults.declaredSize.value_or(stored.size)));
    data.append_child("encoding")
        .append_attribute("style")
        .set_value(faults.encodingStyle.value_or(std::string(StyleOf(options.encoding))).c_str());
    // An empty checksum means fileChecksum was "none", so neither checksum element is written.
    if (!stored.archivedChecksum.empty()) {
      pugi::xml_node archived = data.append_child("archived-checksum");
      archived.append_attribute("style").set_value(options.fileChecksum.c_str());
      archived.text().set(
          (faults.badArchivedChecksum ? Damaged(stored.archivedChecksum) : stored.archivedChecksum).c_str());
      pugi::xml_node extracted = data.append_child("extracted-checksum");
      extracted.append_attribute("style").set_value(options.fileChecksum.c_str());
      extracted.text().set(
          (faults.badExtractedChecksum ? Damaged(stored.extractedChecksum) : stored.extractedChecksum).c_str());
    }
  }
}

// Subdocuments come first, each parsed and copied in. A parse failure returns an empty string,
// which write takes as failure. Heap layout: the checksum at 0, then the signatures in order, then
// file data. Example: a 20-byte checksum and signatures of 256 and 300 bytes put them at 20 and
// 276, and file data at 576.
std::string Writer::Impl::tocXml(uint64_t checksumSize, const std::vector<uint64_t>& signatureSizes,
                                 HVError* error) const {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("UTF-8");
  pugi::xml_node xar = document.append_child("xar");
  for (const auto& [name, content] : options.subdocs) {
    pugi::xml_node subdoc = xar.append_child("subdoc");
    subdoc.append_attribute("subdoc_name").set_value(name.c_str());
    pugi::xml_document fragment;
    if (!fragment.load_string(content.c_str())) {
      Fail(error, EINVAL, cv::Format("Subdocument %@ is not valid XML", name));
      return {};
    }
    for (pugi::xml_node child = fragment.first_child(); child; child = child.next_sibling()) subdoc.append_copy(child);
  }
  pugi::xml_node toc = xar.append_child("toc");
  if (options.writeCreationTime) {
    AppendText(toc, "creation-time", FormatTime(options.creationTime.value_or(cv::Date::Now()), false));
  }
  uint64_t heapPosition = 0;
  if (checksumSize > 0) {
    pugi::xml_node checksum = toc.append_child("checksum");
    checksum.append_attribute("style").set_value(options.tocChecksum.c_str());
    AppendText(checksum, "offset", "0");
    AppendText(checksum, "size", std::to_string(checksumSize));
    heapPosition = checksumSize;
  }
  for (size_t i = 0; i < options.signatures.size(); ++i) {
    const SigningIdentity& identity = options.signatures[i];
    // The CMS signature goes in the extended element, as installer packages carry it.
    pugi::xml_node signature = toc.append_child(identity.kind == SignatureKind::RSA ? "signature" : "x-signature");
    signature.append_attribute("style").set_value(std::string(SignatureTypeName(identity.kind)).c_str());
    AppendText(signature, "offset", std::to_string(heapPosition));
    AppendText(signature, "size", std::to_string(signatureSizes[i]));
    heapPosition += signatureSizes[i];
    pugi::xml_node keyInfo = signature.append_child("KeyInfo");
    keyInfo.append_attribute("xmlns").set_value("http://www.w3.org/2000/09/xmldsig#");
    pugi::xml_node x509 = keyInfo.append_child("X509Data");
    for (const cv::Data& certificate : identity.certificates) AppendText(x509, "X509Certificate", Base64Encode(certificate));
  }
  // Files, nested like the folders they sit in.
  std::vector<std::pair<size_t, pugi::xml_node>> stack;
  // Each stack entry pairs a node with the element it goes under. appendFile appends at the end of
  // parent, so last_child is the element just added, and children are pushed in reverse to keep
  // their order.
  for (auto it = top.rbegin(); it != top.rend(); ++it) stack.emplace_back(*it, toc);
  while (!stack.empty()) {
    auto [index, parent] = stack.back();
    stack.pop_back();
    appendFile(parent, nodes[index], heapPosition);
    pugi::xml_node element = parent.last_child();
    for (auto it = nodes[index].children.rbegin(); it != nodes[index].children.rend(); ++it) {
      stack.emplace_back(*it, element);
    }
  }
  std::ostringstream out;
  // Saves with one-space indentation as UTF-8.
  document.save(out, " ", pugi::format_indent, pugi::encoding_utf8);
  return out.str();
}

// Checks the options before any file is touched. A signature without a TOC checksum is refused
// because the checksum is what gets signed.
bool Writer::write(const std::string& path, HVError* error) {
  const WriteOptions& options = impl_->options;
  bool withChecksum = options.tocChecksum != "none" && !options.tocChecksum.empty();
  size_t checksumSize = withChecksum ? Digest::SizeOf(options.tocChecksum) : 0;
  if (withChecksum && checksumSize == 0) return Fail(error, EINVAL, cv::Format("Unknown checksum %@", options.tocChecksum));
  if (!withChecksum && !options.signatures.empty()) {
    return Fail(error, EINVAL, "Signatures need a TOC checksum to sign");
  }
  if (!impl_->buildTree(error)) return false;

  std::string folder = FolderOf(path);
  TemporaryFile heap;
  if (!heap.create(folder, ".xar-heap")) {
    return FailErrno(error, "Cannot create a temporary file in", folder);
  }
  if (!impl_->storeData(heap.fd, error)) return false;

  // Signature sizes are part of the TOC, which the signatures sign: reserve by a trial signature, then
  // adjust until the sizes hold (they do at once for RSA keys; CMS may differ by a few bytes).
  std::vector<uint64_t> reserved;
  for (const SigningIdentity& identity : options.signatures) {
    // Learns each signature's size by signing an all-zero checksum of the right length.
    auto trial = SignChecksum(identity, cv::Data(checksumSize, 0), options.tocChecksum, error);
    if (!trial) return false;
    reserved.push_back(trial->size());
  }
  std::string toc;
  cv::Data compressed;
  cv::Data checksum;
  std::vector<cv::Data> signatures;
  // The TOC embeds the reserved sizes, and the signatures sign the checksum of the compressed TOC,
  // so a size change means another round. Example: reserved 1500 and real 1502 in round 0 gives
  // reserved 1502 and a new round. From round 4, a real 1498 is padded to 1500, while a real 1503
  // reserves 1519.
  for (int round = 0;; ++round) {
    toc = impl_->tocXml(checksumSize, reserved, error);
    if (toc.empty()) return false;
    // compressBound gives the worst-case size. compress2 then stores the actual compressed length
    // back into bound.
    uLongf bound = compressBound(static_cast<uLong>(toc.size()));
    compressed.assign(bound, 0);
    if (compress2(compressed.data(), &bound, reinterpret_cast<const Bytef*>(toc.data()), static_cast<uLong>(toc.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
      return Fail(error, EIO, "Cannot compress the TOC");
    }
    compressed.resize(bound);
    // The TOC checksum covers the compressed TOC bytes.
    checksum = withChecksum ? *Digest::Of(options.tocChecksum, compressed) : cv::Data{};
    signatures.clear();
    bool settled = true;
    for (size_t i = 0; i < options.signatures.size(); ++i) {
      auto signature = SignChecksum(options.signatures[i], checksum, options.tocChecksum, error);
      if (!signature) return false;
      // Late rounds accept a shorter signature padded with zeros rather than going on for ever.
      bool late = round >= kSignatureSizeRounds / 2;
      if (signature->size() == reserved[i] || (late && signature->size() < reserved[i])) {
        signature->resize(reserved[i], 0);
      } else {
        settled = false;
        reserved[i] = late ? signature->size() + 16 : signature->size();
      }
      signatures.push_back(std::move(*signature));
    }
    if (settled) break;
    // Rounds run from 0 to kSignatureSizeRounds, so at most nine TOCs are built.
    if (round == kSignatureSizeRounds) return Fail(error, EIO, "Signature sizes do not settle");
  }

  const ArchiveFaults& faults = options.faults;
  // Faults are applied after sizes settle, so only the bytes change, not the lengths recorded in
  // the TOC.
  if (faults.badTocChecksum && !checksum.empty()) checksum[0] ^= 0xff;
  if (faults.badSignature) {
    for (cv::Data& signature : signatures) {
      if (!signature.empty()) signature[signature.size() / 2] ^= 0xff;
    }
  }
  // The header records the compressed and uncompressed TOC lengths. The declaredTocLength fault
  // can misstate the uncompressed one.
  Header header = HeaderFor(withChecksum ? options.tocChecksum : "none", compressed.size(),
                            faults.declaredTocLength.value_or(toc.size()));

  TemporaryFile out;
  if (!out.create(folder, ".xar-out")) {
    return FailErrno(error, "Cannot create a temporary file in", folder);
  }
  auto failWrite = [&]() { return FailErrno(error, "Cannot write", path, path); };
  // Sets the archive mode, replacing the owner-only mode that mkstemp gives.
  if (::fchmod(out.fd, options.archiveMode) != 0) return failWrite();
  if (!fs::WriteAll(out.fd, EncodeHeader(header)) || !fs::WriteAll(out.fd, compressed) || !fs::WriteAll(out.fd, checksum)) {
    return failWrite();
  }
  for (const cv::Data& signature : signatures) {
    if (!fs::WriteAll(out.fd, signature)) return failWrite();
  }
  // The heap was written sequentially, so it is rewound before the copy.
  if (::lseek(heap.fd, 0, SEEK_SET) != 0) return failWrite();
  std::vector<uint8_t> buffer(kChunk);
  for (;;) {
    ssize_t got = ::read(heap.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failWrite();
    if (got == 0) break;
    if (!fs::WriteAll(out.fd, {buffer.data(), static_cast<size_t>(got)})) return failWrite();
  }
  if (faults.truncateBy > 0) {
    off_t size = ::lseek(out.fd, 0, SEEK_END);
    // The cut is capped at the file's size, so a large truncateBy leaves an empty file.
    off_t cut = static_cast<off_t>(std::min<uint64_t>(faults.truncateBy, static_cast<uint64_t>(size)));
    if (::ftruncate(out.fd, size - cut) != 0) return failWrite();
  }
  // Data is flushed before the rename so the target name never refers to a partly written file.
  // rename replaces the target in one step.
  if (::fsync(out.fd) != 0) return failWrite();
  if (::rename(out.path.c_str(), path.c_str()) != 0) return failWrite();
  // Keeps the destructor from unlinking the old temporary name after the rename.
  out.keep();
  // Syncs the folder so the rename is on disk too. Failures here are ignored, because the archive
  // is already in place.
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
  return true;
}

}  // namespace cv::xar
