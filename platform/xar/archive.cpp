#include "platform/xar/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/xar/digest.h"
#include "platform/xar/format.h"
#include "platform/xar/toc_xml.h"

namespace cv::xar {

namespace {

// Size of each pread in readFile and of each inflate output chunk in InflateToc.
constexpr size_t kReadChunk = 64 * 1024;
// Upper bound for readHeap, which allocates the whole requested range at once.
constexpr uint64_t kMaxHeapRead = 64ull << 20;

// Strings of different lengths never match. Casting to unsigned char keeps tolower defined for
// bytes above 127.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// pread the whole range; false with errno set on failure, EIO (errno) for a short file.
bool ReadFully(int fd, uint64_t offset, uint8_t* buffer, size_t length) {
  // pread may return fewer bytes than asked, so the buffer, offset and length advance until the
  // range is filled. EINTR is retried, and a zero return means the file ended inside the range.
  while (length > 0) {
    ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EIO;
      return false;
    }
    buffer += got;
    length -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Inflates exactly `expected` bytes of TOC; anything else is an error. The output grows as the stream
// really inflates, so a small file that announces a huge TOC costs nothing.
bool InflateToc(const cv::Data& compressed, uint64_t expected, std::string& out, std::string* problem) {
  // Value-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    *problem = "cannot initialise zlib";
    return false;
  }
  std::array<uint8_t, kReadChunk> chunk{};
  // zlib's next_in is not const-qualified unless ZLIB_CONST is defined; inflate only reads through
  // it.
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  out.clear();
  for (;;) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    int status = inflate(&stream, Z_NO_FLUSH);
    size_t produced = chunk.size() - stream.avail_out;
    // Checked before appending, so out never exceeds expected and the subtraction cannot wrap.
    // Example: expected 100, out 90 and produced 20 gives 20 > 10, which is an error.
    if (produced > expected - out.size()) {
      *problem = "TOC inflates beyond its declared length";
      break;
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    // The stream ended, but it must also have produced exactly the declared length.
    if (status == Z_STREAM_END) {
      inflateEnd(&stream);
      if (out.size() != expected) {
        *problem = "TOC is shorter than its declared length";
        return false;
      }
      return true;
    }
    // The output buffer is empty on every call, so Z_BUF_ERROR here means the input ran out before
    // the stream ended.
    if (status == Z_BUF_ERROR) {
      *problem = "truncated TOC";
      break;
    }
    if (status != Z_OK) {
      *problem = "corrupt TOC";
      break;
    }
  }
  // Releases zlib state on the error paths; the success path has already called inflateEnd.
  inflateEnd(&stream);
  return false;
}

// Maps the text of a TOC <type> element to FileType; any other text gives Unknown.
FileType TypeFromName(std::string_view name) {
  if (name == "file") return FileType::File;
  if (name == "directory") return FileType::Directory;
  if (name == "symlink") return FileType::Symlink;
  if (name == "hardlink") return FileType::Hardlink;
  if (name == "character special") return FileType::CharacterDevice;
  if (name == "block special") return FileType::BlockDevice;
  if (name == "fifo") return FileType::Fifo;
  if (name == "socket") return FileType::Socket;
  return FileType::Unknown;
}

// Rewraps the raw node pointer that File and Subdoc store as a pugixml handle.
pugi::xml_node Node(pugi::xml_node_struct* node) { return pugi::xml_node(node); }

// A file's name: plain text, or base64 when the writer had to encode bytes that are not UTF-8.
std::optional<std::string> DecodeName(const pugi::xml_node& file) {
  // No <name>, failed base64 or an empty result all give nullopt, which Open treats as an unnamed
  // file. The enctype attribute is compared case-insensitively.
  pugi::xml_node name = toc::Child(file, "name");
  if (!name) return std::nullopt;
  std::string text = name.child_value();
  if (EqualsIgnoringCase(name.attribute("enctype").value(), "base64")) {
    auto decoded = Base64Decode(text);
    if (!decoded) return std::nullopt;
    text.assign(decoded->begin(), decoded->end());
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Whitespace is stripped so that indented or wrapped hex still parses. The style is taken as
// written and is empty when the attribute is missing.
std::optional<Checksum> ChecksumAt(const pugi::xml_node& data, const char* element) {
  pugi::xml_node node = toc::Child(data, element);
  if (!node) return std::nullopt;
  std::string value = node.child_value();
  value.erase(std::remove_if(value.begin(), value.end(), [](unsigned char c) { return std::isspace(c); }),
              value.end());
  return Checksum{node.attribute("style").value(), std::move(value)};
}

}  // namespace

// Inverse of TypeFromName: "unknown" maps back to Unknown. The final return covers values outside
// the enumerators.
std::string_view TypeName(FileType type) {
  switch (type) {
    case FileType::File: return "file";
    case FileType::Directory: return "directory";
    case FileType::Symlink: return "symlink";
    case FileType::Hardlink: return "hardlink";
    case FileType::CharacterDevice: return "character special";
    case FileType::BlockDevice: return "block special";
    case FileType::Fifo: return "fifo";
    case FileType::Socket: return "socket";
    case FileType::Unknown: return "unknown";
  }
  return "unknown";
}

// Accepts only relative paths with no NUL byte and no ".." component. "a/../b" fails on its second
// part, but "a/..b" passes. Empty components, as in "a//b" or a trailing slash, are accepted.
bool IsSanePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") return false;
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return true;
}

// ---- File ----

std::string File::id() const { return Node(node_).attribute("id").value(); }

// Gives an empty string when the name is missing, empty or not valid base64.
std::string File::name() const { return DecodeName(Node(node_)).value_or(""); }

FileType File::type() const {
  auto text = property("type");
  // A file without a <type> is a plain file, as writers that omit it mean.
  if (!text) return FileType::File;
  return TypeFromName(*text);
}

// True for a hardlink whose <type> element carries link="original".
bool File::isHardlinkOriginal() const {
  return type() == FileType::Hardlink && attribute("type", "link").value_or("") == "original";
}

// Text that ParseOctal rejects gives nullopt, the same as a missing <mode>.
std::optional<uint32_t> File::mode() const {
  auto text = property("mode");
  return text ? ParseOctal(*text) : std::nullopt;
}

// Values above UINT32_MAX give nullopt instead of being truncated.
std::optional<uint32_t> File::uid() const {
  auto text = property("uid");
  if (!text) return std::nullopt;
  auto value = ParseDecimal(*text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

// Same bounds as uid: unparsable or above UINT32_MAX gives nullopt.
std::optional<uint32_t> File::gid() const {
  auto text = property("gid");
  if (!text) return std::nullopt;
  auto value = ParseDecimal(*text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<std::string> File::user() const { return property("user"); }
std::optional<std::string> File::group() const { return property("group"); }
std::optional<std::string> File::linkTarget() const { return property("link"); }

std::optional<cv::Date> File::modificationTime() const {
  auto text = property("mtime");
  return text ? ParseTime(*text) : std::nullopt;
}

// Only checks that <data> exists; data() can still fail on its contents.
bool File::hasData() const { return static_cast<bool>(toc::Child(Node(node_), "data")); }

// Offset and length are required. Size is optional but must parse when present. The encoding is
// empty when <encoding> is absent, and both checksums are optional. Errors carry path_, the joined
// path set at Open.
std::optional<FileData> File::data(HVError* error) const {
  pugi::xml_node data = toc::Child(Node(node_), "data");
  if (!data) return std::nullopt;
  auto number = [&](const char* element) -> std::optional<uint64_t> {
    pugi::xml_node node = toc::Child(data, element);
    return node ? ParseDecimal(node.child_value()) : std::nullopt;
  };
  FileData out;
  auto offset = number("offset");
  auto length = number("length");
  if (!offset || !length) {
    HVSetError(error, HVError::WithDescription(std::string(kErrorDomain), EINVAL,
                                               "File data has no valid offset or length"));
    if (error) error->userInfo()[std::string(kHVFilePathErrorKey)] = path_;
    return std::nullopt;
  }
  out.offset = *offset;
  out.length = *length;
  // The presence of <size> separates "absent", which is allowed, from "malformed", which is an
  // error.
  if (toc::Child(data, "size")) {
    out.size = number("size");
    if (!out.size) {
      HVSetError(error, HVError::WithDescription(std::string(kErrorDomain), EINVAL, "File data has an invalid size"));
      if (error) error->userInfo()[std::string(kHVFilePathErrorKey)] = path_;
      return std::nullopt;
    }
  }
  if (pugi::xml_node encoding = toc::Child(data, "encoding")) out.encoding = encoding.attribute("style").value();
  out.archivedChecksum = ChecksumAt(data, "archived-checksum");
  out.extractedChecksum = ChecksumAt(data, "extracted-checksum");
  return out;
}

// For "name", the decoded name is preferred. If decoding fails, toc::Text returns the raw element
// text, which may still be base64.
std::optional<std::string> File::property(std::string_view keyPath) const {
  if (keyPath == "name") {
    auto name = DecodeName(Node(node_));
    if (name) return name;
  }
  return toc::Text(Node(node_), keyPath);
}

std::optional<std::string> File::attribute(std::string_view keyPath, std::string_view name) const {
  return toc::Attribute(Node(node_), keyPath, name);
}

// ---- Subdoc ----

std::string Subdoc::name() const { return Node(node_).attribute("subdoc_name").value(); }

std::optional<std::string> Subdoc::property(std::string_view keyPath) const {
  return toc::Text(Node(node_), keyPath);
}

std::optional<std::string> Subdoc::attribute(std::string_view keyPath, std::string_view name) const {
  return toc::Attribute(Node(node_), keyPath, name);
}

// When FindOrCreate yields the subdoc node itself, nothing is written. Otherwise the first text
// child is replaced, or a new one is prepended, so element children stay in place.
void Subdoc::setProperty(std::string_view keyPath, std::string_view value) {
  pugi::xml_node node = toc::FindOrCreate(Node(node_), keyPath);
  if (node == Node(node_)) return;
  pugi::xml_node text = node.first_child();
  while (text && text.type() != pugi::node_pcdata) text = text.next_sibling();
  if (!text) text = node.prepend_child(pugi::node_pcdata);
  text.set_value(std::string(value).c_str());
}

// Unlike setProperty, there is no guard here, so the attribute may land on the subdoc element
// itself.
void Subdoc::setAttribute(std::string_view keyPath, std::string_view name, std::string_view value) {
  pugi::xml_node node = toc::FindOrCreate(Node(node_), keyPath);
  std::string attributeName(name);
  pugi::xml_attribute attribute = node.attribute(attributeName.c_str());
  if (!attribute) attribute = node.append_attribute(attributeName.c_str());
  attribute.set_value(std::string(value).c_str());
}

// Prints only the children, so the output has no enclosing <subdoc> element.
std::string Subdoc::content() const {
  std::ostringstream out;
  for (pugi::xml_node child = Node(node_).first_child(); child; child = child.next_sibling()) {
    child.print(out, " ", pugi::format_indent | pugi::format_raw);
  }
  return out.str();
}

// ---- Archive ----

struct Archive::Impl {
  // Private duplicate of the caller's descriptor, closed by ~Impl.
  int fd = -1;
  std::string path;
  // Taken from fstat at open; every heap range check uses this value and not the file's current
  // size.
  uint64_t fileSize = 0;
  Header header;
  // Header size plus compressed TOC length; TOC offsets for data, checksums and signatures count
  // from here.
  uint64_t heapOffset = 0;
  // Kept because the TOC digest is computed over the compressed bytes.
  cv::Data compressedToc;
  pugi::xml_document document;
  pugi::xml_node xar;
  pugi::xml_node toc;
  std::optional<TocChecksum> tocChecksum;
  // The stored TOC digest read from the heap; copySignedData also returns it as the signed data.
  cv::Data tocChecksumBytes;
  std::vector<File> files;
  std::vector<Signature> signatures;
  ErrorHandler errorHandler;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  // Open has checked that heapOffset is at most fileSize, so this cannot wrap.
  uint64_t heapLength() const { return fileSize - heapOffset; }
  // Written with subtraction so that a huge offset cannot wrap the sum. Example: heapLength 100,
  // offset 90, length 20 gives 20 > 10, so the range is refused.
  bool heapRangeIsValid(uint64_t offset, uint64_t length) const {
    return offset <= heapLength() && length <= heapLength() - offset;
  }
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::~Archive() = default;

// The handler is called for each failure, even when the caller passes no error pointer.
HVError Archive::makeError(int code, std::string message, std::string filePath) const {
  HVError error = HVError::WithDescription(std::string(kErrorDomain), code, message);
  if (!filePath.empty()) error.userInfo()[std::string(kHVFilePathErrorKey)] = filePath;
  if (impl_->errorHandler) impl_->errorHandler(ErrorEvent{code, std::move(message), std::move(filePath)});
  return error;
}

// Always returns false, so callers can write return fail(...).
bool Archive::fail(HVError* error, int code, std::string message, std::string filePath) const {
  HVSetError(error, makeError(code, std::move(message), std::move(filePath)));
  return false;
}

// Failures before an Archive exists are sent straight to options.errorHandler. The descriptor is
// closed after OpenDescriptor, which keeps its own duplicate.
std::unique_ptr<Archive> Archive::Open(const std::string& path, HVError* error, const OpenOptions& options) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int code = errno;
    std::string message = cv::Format("Cannot open %@: %s", path, std::strerror(code));
    HVSetError(error, HVError::WithDescription(std::string(kErrorDomain), code, message));
    if (error) error->userInfo()[std::string(kHVFilePathErrorKey)] = path;
    if (options.errorHandler) options.errorHandler(ErrorEvent{code, message, path});
    return nullptr;
  }
  auto archive = OpenDescriptor(fd, path, error, options);
  ::close(fd);
  return archive;
}

// The caller keeps ownership of fd. The Archive is built first so that refuse can report through
// fail and the handler. On refusal the unique_ptr destroys it, which closes the duplicate.
std::unique_ptr<Archive> Archive::OpenDescriptor(int fd, const std::string& displayPath, HVError* error,
                                                 const OpenOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->path = displayPath;
  impl->errorHandler = options.errorHandler;
  impl->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<Archive> archive(new Archive(std::move(impl)));
  Impl& state = *archive->impl_;
  auto refuse = [&](int code, std::string message) -> std::unique_ptr<Archive> {
    archive->fail(error, code, cv::Format("%@: %@", displayPath, message), displayPath);
    return nullptr;
  };
  auto refuseErrno = [&]() {
    int code = errno;
    return refuse(code, std::strerror(code));
  };
  // Duplicating the descriptor failed.
  if (state.fd < 0) return refuseErrno();

  struct stat info {};
  if (::fstat(state.fd, &info) != 0) return refuseErrno();
  // Regular files only. After the duplicate, the cleared O_NONBLOCK is shared with the caller's
  // descriptor, because both refer to the same open file description.
  if (!S_ISREG(info.st_mode)) return refuse(EINVAL, "not a regular file");
  ::fcntl(state.fd, F_SETFL, ::fcntl(state.fd, F_GETFL) & ~O_NONBLOCK);
  state.fileSize = static_cast<uint64_t>(info.st_size);

  // Header.
  std::array<uint8_t, kMinimumHeaderSize> fixed{};
  // A file shorter than the fixed header is refused before any read.
  if (state.fileSize < fixed.size()) return refuse(EINVAL, "truncated archive (no complete header)");
  if (!ReadFully(state.fd, 0, fixed.data(), fixed.size())) return refuseErrno();
  std::string problem;
  auto header = ParseFixedHeader(fixed, &problem);
  if (!header) return refuse(EINVAL, problem);
  // The declared header size includes an optional tail. Checking it against the file size bounds
  // the tail allocation below.
  if (header->size > state.fileSize) return refuse(EINVAL, "truncated archive (header)");
  if (header->size > kMinimumHeaderSize) {
    cv::Data tail(header->size - kMinimumHeaderSize);
    if (!ReadFully(state.fd, kMinimumHeaderSize, tail.data(), tail.size())) return refuseErrno();
    if (!ParseHeaderTail(*header, tail, &problem)) return refuse(EINVAL, problem);
  }
  state.header = *header;

  // TOC.
  if (header->tocCompressedLength == 0 || header->tocLength == 0) return refuse(EINVAL, "empty TOC");
  // Both limits are checked before the compressed TOC is allocated and before inflate output
  // grows.
  if (header->tocCompressedLength > options.maxTocCompressedLength) {
    return refuse(EFBIG, cv::Format("compressed TOC of %llu bytes exceeds the limit of %llu",
                                    header->tocCompressedLength, options.maxTocCompressedLength));
  }
  if (header->tocLength > options.maxTocLength) {
    return refuse(EFBIG, cv::Format("TOC of %llu bytes exceeds the limit of %llu", header->tocLength,
                                    options.maxTocLength));
  }
  // This cannot wrap, because header->size is at most fileSize. Example: fileSize 1000 and header
  // 28 allow up to 972 compressed bytes, which leaves an empty heap.
  if (header->tocCompressedLength > state.fileSize - header->size) return refuse(EINVAL, "truncated archive (TOC)");
  // Every heap offset is relative to the first byte after the compressed TOC.
  state.heapOffset = header->size + header->tocCompressedLength;
  state.compressedToc.resize(static_cast<size_t>(header->tocCompressedLength));
  if (!ReadFully(state.fd, header->size, state.compressedToc.data(), state.compressedToc.size())) {
    return refuseErrno();
  }
  std::string tocText;
  if (!InflateToc(state.compressedToc, header->tocLength, tocText, &problem)) return refuse(EINVAL, problem);
  // The explicit length means the text needs no terminator.
  pugi::xml_parse_result parsed = state.document.load_buffer(tocText.data(), tocText.size(), pugi::parse_default,
                                                             pugi::encoding_utf8);
  if (!parsed) return refuse(EINVAL, cv::Format("TOC is not valid XML (%s)", parsed.description()));
  state.xar = toc::Child(state.document, "xar");
  state.toc = toc::Child(state.xar, "toc");
  if (!state.toc) return refuse(EINVAL, "TOC has no <xar><toc> element");

  // TOC checksum: the header names the algorithm, the TOC says where the stored digest lies.
  std::string style = header->checksumStyle();
  // An empty style from the header means the archive has no TOC digest. It opens with tocChecksum
  // unset, and verifyTocChecksum would then fail.
  if (!style.empty()) {
    // A size of zero marks an algorithm Digest does not know.
    if (Digest::SizeOf(style) == 0) return refuse(ENOTSUP, cv::Format("unsupported TOC checksum %@", style));
    pugi::xml_node checksum = toc::Child(state.toc, "checksum");
    if (!checksum) return refuse(EINVAL, "TOC has no <checksum> element");
    TocChecksum location;
    location.style = checksum.attribute("style").value();
    auto offset = ParseDecimal(toc::Child(checksum, "offset").child_value());
    auto size = ParseDecimal(toc::Child(checksum, "size").child_value());
    if (!offset || !size) return refuse(EINVAL, "TOC checksum has no valid offset or size");
    location.offset = *offset;
    location.size = *size;
    // The style in the TOC must match the header's, ignoring case, and the stored size must equal
    // that digest's length.
    if (!EqualsIgnoringCase(location.style, style)) {
      return refuse(EINVAL, cv::Format("TOC checksum style %@ differs from the header's %@", location.style, style));
    }
    if (location.size != Digest::SizeOf(style)) return refuse(EINVAL, "TOC checksum has the wrong size");
    // The checksum offset is relative to the heap.
    if (!state.heapRangeIsValid(location.offset, location.size)) return refuse(EINVAL, "truncated archive (TOC checksum)");
    state.tocChecksumBytes.resize(static_cast<size_t>(location.size));
    if (!ReadFully(state.fd, state.heapOffset + location.offset, state.tocChecksumBytes.data(),
                   state.tocChecksumBytes.size())) {
      return refuseErrno();
    }
    state.tocChecksum = location;
    // Open fails when the digest of the compressed TOC differs from the stored bytes.
    if (!archive->verifyTocChecksum(error)) return nullptr;
  }

  // Files, depth first in document order, with their joined paths.
  struct Pending {
    pugi::xml_node node;
    std::string parentPath;
    // 0 for files directly under <toc>; compared with maxDepth.
    size_t depth;
    // False once any ancestor lacks a name; such files get empty paths.
    bool parentNamed;
  };
  std::vector<Pending> stack;
  auto pushChildren = [&stack](const pugi::xml_node& parent, const std::string& path, size_t depth, bool named) {
    size_t mark = stack.size();
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element && std::string_view(child.name()) == "file") {
        stack.push_back({child, path, depth, named});
      }
    }
    std::reverse(stack.begin() + static_cast<ptrdiff_t>(mark), stack.end());
  };
  // Top-level files have an empty parent path and count as having named parents.
  pushChildren(state.toc, "", 0, true);
  // Paths repeat their parents' names, so their total is bounded apart from the TOC's size.
  uint64_t pathBytes = 0;
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    // Checked before each push, so at most maxFiles files are recorded.
    if (state.files.size() >= options.maxFiles) return refuse(EFBIG, "too many files in the TOC");
    if (item.depth >= options.maxDepth) return refuse(EINVAL, "files nested too deeply");
    auto name = DecodeName(item.node);
    // An unnamed file and all of its descendants keep an empty path, because named is passed down
    // as false.
    bool named = item.parentNamed && name.has_value();
    std::string path;
    if (named) {
      // Checked before the string is built. The +1 counts the slash even for top-level names,
      // which get none.
      if (item.parentPath.size() + name->size() + 1 > options.maxPathLength) return refuse(EINVAL, "a path is too long");
      path = item.parentPath.empty() ? *name : item.parentPath + "/" + *name;
      pathBytes += path.size();
      // The sum of all joined paths may reach four times maxTocLength. Example: with a limit of
      // 1000, this fails once pathBytes reaches 4004.
      if (pathBytes / 4 > options.maxTocLength) return refuse(EFBIG, "the paths of the TOC are too long together");
    }
    // Each File keeps the node pointer, the joined path and the depth.
    state.files.push_back(File(item.node.internal_object(), path, item.depth));
    pushChildren(item.node, path, item.depth + 1, named);
  }

  // Signatures, in document order.
  for (pugi::xml_node child = state.toc.first_child(); child; child = child.next_sibling()) {
    std::string_view element = child.name();
    // Only direct children of <toc> named signature or x-signature are considered.
    if (child.type() != pugi::node_element || (element != "signature" && element != "x-signature")) continue;
    Signature signature;
    signature.type = child.attribute("style").value();
    signature.element = std::string(element);
    // A missing or unparsable offset or size becomes UINT64_MAX, which copySignedData refuses.
    signature.offset = ParseDecimal(toc::Child(child, "offset").child_value()).value_or(UINT64_MAX);
    signature.size = ParseDecimal(toc::Child(child, "size").child_value()).value_or(UINT64_MAX);
    for (pugi::xml_node info = child.first_child(); info; info = info.next_sibling()) {
      if (toc::LocalName(info) != "KeyInfo") continue;
      for (pugi::xml_node data = info.first_child(); data; data = data.next_sibling()) {
        if (toc::LocalName(data) != "X509Data") continue;
        for (pugi::xml_node certificate = data.first_child(); certificate; certificate = certificate.next_sibling()) {
          if (toc::LocalName(certificate) != "X509Certificate") continue;
          // A certificate that fails base64 decoding is kept as empty data, so positions still
          // line up with the elements.
          signature.certificates.push_back(Base64Decode(certificate.child_value()).value_or(cv::Data{}));
        }
      }
    }
    state.signatures.push_back(std::move(signature));
  }
  return archive;
}

const std::string& Archive::path() const { return impl_->path; }
uint64_t Archive::fileSize() const { return impl_->fileSize; }
uint64_t Archive::heapOffset() const { return impl_->heapOffset; }
std::string Archive::headerChecksumStyle() const { return impl_->header.checksumStyle(); }
// Replaces the handler used by every later failure.
void Archive::setErrorHandler(ErrorHandler handler) { impl_->errorHandler = std::move(handler); }
const std::vector<File>& Archive::files() const { return impl_->files; }

std::optional<std::string> Archive::tocProperty(std::string_view keyPath) const {
  return toc::Text(impl_->toc, keyPath);
}

std::optional<std::string> Archive::tocAttribute(std::string_view keyPath, std::string_view name) const {
  return toc::Attribute(impl_->toc, keyPath, name);
}

std::optional<cv::Date> Archive::creationTime() const {
  auto text = tocProperty("creation-time");
  return text ? ParseTime(*text) : std::nullopt;
}

std::optional<TocChecksum> Archive::tocChecksum() const { return impl_->tocChecksum; }
const cv::Data& Archive::tocChecksumBytes() const { return impl_->tocChecksumBytes; }

// The digest covers the compressed TOC exactly as it was read. An unknown algorithm, where Of
// gives nullopt, counts as a mismatch.
bool Archive::verifyTocChecksum(HVError* error) const {
  if (!impl_->tocChecksum) return fail(error, EINVAL, "The archive has no TOC checksum", impl_->path);
  auto computed = Digest::Of(impl_->tocChecksum->style, impl_->compressedToc);
  if (!computed || *computed != impl_->tocChecksumBytes) {
    return fail(error, EBADMSG, cv::Format("%@: TOC checksum does not match", impl_->path), impl_->path);
  }
  return true;
}

const std::vector<Signature>& Archive::signatures() const { return impl_->signatures; }

// The signed data is the stored TOC digest, not the TOC itself. Either output pointer may be null.
bool Archive::copySignedData(const Signature& signature, cv::Data* signedData, cv::Data* signatureBytes,
                             HVError* error) const {
  if (impl_->tocChecksumBytes.empty()) {
    return fail(error, EINVAL, "The archive has no TOC checksum to sign", impl_->path);
  }
  // Size 0 and the UINT64_MAX sentinels from Open are refused.
  if (signature.size == 0 || signature.size == UINT64_MAX || signature.offset == UINT64_MAX) {
    return fail(error, EINVAL, cv::Format("Signature %@ has no valid offset or size", signature.type), impl_->path);
  }
  auto bytes = readHeap(signature.offset, signature.size, error);
  if (!bytes) return false;
  if (signedData) *signedData = impl_->tocChecksumBytes;
  if (signatureBytes) *signatureBytes = std::move(*bytes);
  return true;
}

// Collects the children of <xar> first, then those of <toc>, each in document order.
std::vector<Subdoc> Archive::subdocs() const {
  std::vector<Subdoc> out;
  // Writers put subdocuments beside the <toc> element; older ones inside it.
  for (const pugi::xml_node& parent : {impl_->xar, impl_->toc}) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element && std::string_view(child.name()) == "subdoc") {
        out.push_back(Subdoc(child.internal_object()));
      }
    }
  }
  return out;
}

// Serialises the whole document, including edits made through Subdoc's setters.
std::string Archive::tocXml() const {
  std::ostringstream out;
  impl_->document.save(out, " ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// Writes the TOC XML, not an archive, with mode 0644.
bool Archive::serialize(const std::string& path, HVError* error) const {
  return cv::fs::WriteFileAtomically(path, std::string_view(tocXml()), 0644, error);
}

// The size cap comes before the range check and the allocation.
std::optional<cv::Data> Archive::readHeap(uint64_t offset, uint64_t size, HVError* error) const {
  if (size > kMaxHeapRead) {
    fail(error, EFBIG, "Heap range is too large", impl_->path);
    return std::nullopt;
  }
  if (!impl_->heapRangeIsValid(offset, size)) {
    fail(error, EINVAL, cv::Format("%@: truncated archive (heap range beyond the end)", impl_->path), impl_->path);
    return std::nullopt;
  }
  cv::Data bytes(static_cast<size_t>(size));
  if (!ReadFully(impl_->fd, impl_->heapOffset + offset, bytes.data(), bytes.size())) {
    int code = errno;
    fail(error, code, std::strerror(code), impl_->path);
    return std::nullopt;
  }
  return bytes;
}

// A file without <data> succeeds with nothing passed to the sink. Otherwise the stored range is
// streamed through a decoder, size limits and digests into the sink.
bool Archive::readFile(const File& file, const Sink& sink, HVError* error, const ReadOptions& options) const {
  const std::string& name = file.path();
  if (!file.hasData()) return true;
  HVError dataError;
  auto data = file.data(&dataError);
  // Reuses the description from data() and attaches the file's joined path.
  if (!data) return fail(error, EINVAL, dataError.localizedDescription(), name);
  if (!impl_->heapRangeIsValid(data->offset, data->length)) {
    return fail(error, EINVAL, cv::Format("Data of %@ lies beyond the end of the archive", name), name);
  }
  // A declared size above maxSize is refused before any byte is read.
  if (data->size && *data->size > options.maxSize) {
    return fail(error, EFBIG, cv::Format("%@ is larger than allowed (%llu bytes)", name, *data->size), name);
  }
  auto encoding = EncodingFromStyle(data->encoding);
  if (!encoding) return fail(error, ENOTSUP, cv::Format("Unsupported encoding %@ for %@", data->encoding, name), name);

  // A checksum of style "none" (or an absent one) is not checked, as the format allows.
  auto digestFor = [&](const std::optional<Checksum>& checksum, std::optional<Digest>& digest) -> bool {
    // A digest is made only when checking is on and the style is given and is not "none". An
    // unknown style fails the read.
    if (!options.checkChecksums || !checksum || EqualsIgnoringCase(checksum->style, "none")) return true;
    digest = Digest::Create(checksum->style);
    return digest.has_value();
  };
  std::optional<Digest> archived;
  std::optional<Digest> extracted;
  if (!digestFor(data->archivedChecksum, archived) || !digestFor(data->extractedChecksum, extracted)) {
    return fail(error, ENOTSUP, cv::Format("Unsupported checksum style for %@", name), name);
  }

  // The smaller of the allowed and declared sizes. Example: maxSize 10 MiB and declared 4096 give
  // 4096, so output past 4096 bytes is refused.
  uint64_t limit = std::min(options.maxSize, data->size.value_or(UINT64_MAX));
  uint64_t produced = 0;
  bool tooLarge = false;
  // Wraps the caller's sink: it enforces the limit, counts the decoded bytes and feeds the
  // extracted digest.
  Sink counting = [&](std::span<const uint8_t> chunk) {
    // produced never exceeds limit, so the subtraction cannot wrap.
    if (chunk.size() > limit - produced) {
      tooLarge = true;
      return false;
    }
    produced += chunk.size();
    if (extracted) extracted->update(chunk);
    return sink(chunk);
  };

  auto decoder = Decoder::Create(*encoding);
  std::vector<uint8_t> buffer(kReadChunk);
  // Absolute file position of the stored bytes.
  uint64_t position = impl_->heapOffset + data->offset;
  uint64_t left = data->length;
  CodecStatus status = CodecStatus::Ok;
  while (left > 0 && status == CodecStatus::Ok) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    if (!ReadFully(impl_->fd, position, buffer.data(), want)) {
      int code = errno;
      return fail(error, code, cv::Format("Cannot read %@: %s", name, std::strerror(code)), name);
    }
    std::span<const uint8_t> chunk(buffer.data(), want);
    // The archived digest covers the raw stored bytes, before decoding.
    if (archived) archived->update(chunk);
    status = decoder->feed(chunk, counting);
    position += want;
    left -= want;
  }
  // Stored length 0 means an empty file whatever the encoding says.
  if (status == CodecStatus::Ok && data->length > 0) status = decoder->finish(counting);
  // Reported before the status. The message says "declared" when the declared size was the tighter
  // limit and "allowed" otherwise.
  if (tooLarge) {
    return fail(error, EFBIG, cv::Format("%@ inflates beyond its %@ size", name,
                                         data->size && *data->size <= options.maxSize ? "declared" : "allowed"),
                name);
  }
  if (status == CodecStatus::Stopped) return fail(error, ECANCELED, cv::Format("Reading %@ was stopped", name), name);
  if (status == CodecStatus::Corrupt) {
    return fail(error, EINVAL, cv::Format("Corrupt data for %@: %@", name, decoder->problem()), name);
  }
  // A shortfall is an error only when a size was declared.
  if (data->size && produced != *data->size) {
    return fail(error, EINVAL, cv::Format("%@ is shorter than its declared size", name), name);
  }
  // A digest exists only when its checksum does, so stored is present here. Stored text that is
  // not valid hex counts as a mismatch.
  auto matches = [](std::optional<Digest>& digest, const std::optional<Checksum>& stored) {
    if (!digest) return true;
    auto expected = ParseHex(stored->value);
    return expected && digest->finish() == *expected;
  };
  if (!matches(archived, data->archivedChecksum) || !matches(extracted, data->extractedChecksum)) {
    return fail(error, EBADMSG, cv::Format("Checksum mismatch for %@", name), name);
  }
  return true;
}

bool Archive::verify(const File& file, HVError* error) const {
  // Decodes and checks the file with default ReadOptions, discarding the output.
  return readFile(file, [](std::span<const uint8_t>) { return true; }, error);
}

bool Archive::verifyAll(HVError* error) const {
  // Stops at the first file that fails, leaving its error.
  for (const File& file : impl_->files) {
    if (!verify(file, error)) return false;
  }
  return true;
}

}  // namespace cv::xar
