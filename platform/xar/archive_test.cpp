/*
 * Exercises Archive end to end by building archives with the Writer and reading them back. A
 * parameterised round trip over checksum styles and encodings checks file order, metadata,
 * contents, TOC properties and subdocument edits. Further tests check that big files stream in
 * chunks of at most 64 KiB. Others check that corrupt headers, corrupt TOCs, truncated files and
 * paths that are not regular files fail to open with the expected errno code. Damaged file data
 * still opens but fails verification with an error naming the file. The Writer's fault options
 * inject each corruption, the error handler counts the events raised, and IsSanePath is checked
 * against a table of paths.
 */
#include "platform/xar/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/xar/digest.h"
#include "platform/xar/format.h"
#include "platform/xar/testing/test_pki.h"
#include "platform/xar/writer.h"

namespace cv::xar {
namespace {

using testing::ReadText;
using testing::ScratchFolder;

// Copies the characters into cv::Data with no terminating NUL.
cv::Data Bytes(std::string_view text) { return cv::Data(text.begin(), text.end()); }

// Gathers a file's decoded bytes into a string through readFile. The sink always returns true, so
// reading never stops early. A failed read is only a non-fatal expectation, and whatever was
// collected is still returned.
std::string Contents(const Archive& archive, const File& file) {
  std::string out;
  HVError error;
  bool ok = archive.readFile(
      file,
      [&out](std::span<const uint8_t> chunk) {
        out.append(chunk.begin(), chunk.end());
        return true;
      },
      &error);
  EXPECT_TRUE(ok) << Describe(error);
  return out;
}

// Linear search on the full in-archive path; nullptr when absent. Callers that dereference the
// result without a check rely on the path existing.
const File* Find(const Archive& archive, const std::string& path) {
  for (const File& file : archive.files()) {
    if (file.path() == path) return &file;
  }
  return nullptr;
}

// One writer setup: the TOC checksum style, the per-file checksum style and the content encoding;
// the style "none" turns that checksum off.
struct RoundTripCase {
  std::string tocChecksum;
  std::string fileChecksum;
  Encoding encoding;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, WhatTheWriterStoresTheReaderGivesBack) {
  ScratchFolder scratch;
  WriteOptions options;
  options.tocChecksum = GetParam().tocChecksum;
  options.fileChecksum = GetParam().fileChecksum;
  options.encoding = GetParam().encoding;
  options.creationTime = cv::Date{1700000000};
  options.subdocs = {{"Resources", "<version>1.2</version><kind lang=\"en\">module</kind>"}};
  Writer writer(options);
  writer.addFolder("Module.app", 0750);
  writer.addFile("Module.app/Contents/Info.plist", Bytes("<plist/>"), 0644);
  WriterEntry tool;
  tool.path = "Module.app/Contents/MacOS/tool";
  // 200000 'x' plus "end" gives 200003 decoded bytes, the size checked below. That is more than
  // one 64 KiB decoder buffer.
  tool.contents = Bytes(std::string(200000, 'x') + "end");
  tool.mode = 04755;
  tool.uid = 501;
  tool.gid = 20;
  tool.user = "someone";
  tool.group = "staff";
  tool.modificationTime = cv::Date{1600000000};
  writer.add(tool);
  // A file with no bytes; reading it must give the empty string.
  writer.addFile("empty", {});
  writer.addSymlink("com.corvane.module", "Module.app/Contents/MacOS/tool");
  HVError error;
  ASSERT_TRUE(writer.write(scratch / "a.xar", &error)) << Describe(error);

  auto archive = Archive::Open(scratch / "a.xar", &error);
  ASSERT_TRUE(archive) << Describe(error);
  std::vector<std::string> paths;
  // Collected in files() order, so the comparison below checks the order as well as the set.
  for (const File& file : archive->files()) paths.push_back(file.path());
  // Folders come before what they hold; the implied Contents and MacOS folders are listed.
  EXPECT_EQ(paths, (std::vector<std::string>{"Module.app", "Module.app/Contents", "Module.app/Contents/Info.plist",
                                              "Module.app/Contents/MacOS", "Module.app/Contents/MacOS/tool", "empty",
                                              "com.corvane.module"}));

  const File* file = Find(*archive, "Module.app/Contents/MacOS/tool");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->type(), FileType::File);
  EXPECT_EQ(file->name(), "tool");
  EXPECT_EQ(file->depth(), 3u);
  EXPECT_EQ(file->mode(), 04755u);
  EXPECT_EQ(file->uid(), 501u);
  EXPECT_EQ(file->gid(), 20u);
  EXPECT_EQ(file->user(), "someone");
  EXPECT_EQ(file->group(), "staff");
  EXPECT_EQ(file->modificationTime(), cv::Date{1600000000});
  EXPECT_EQ(Contents(*archive, *file), std::string(200000, 'x') + "end");
  auto data = file->data();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size, 200003u);
  EXPECT_EQ(data->encoding, StyleOf(GetParam().encoding));
  // With "none" no extracted-checksum element is written. Otherwise the stored hex has two
  // characters per digest byte, e.g. 40 for sha1's 20 bytes.
  if (GetParam().fileChecksum == "none") {
    EXPECT_FALSE(file->property("data/extracted-checksum"));
  } else {
    EXPECT_EQ(file->attribute("data/extracted-checksum", "style"), GetParam().fileChecksum);
    EXPECT_EQ(file->property("data/extracted-checksum"), data->extractedChecksum->value);
    EXPECT_EQ(data->extractedChecksum->value.size(), 2 * Digest::SizeOf(GetParam().fileChecksum));
  }
  EXPECT_EQ(Find(*archive, "Module.app")->mode(), 0750u);
  EXPECT_EQ(Find(*archive, "Module.app/Contents")->type(), FileType::Directory);
  EXPECT_EQ(Contents(*archive, *Find(*archive, "empty")), "");
  const File* link = Find(*archive, "com.corvane.module");
  EXPECT_EQ(link->type(), FileType::Symlink);
  EXPECT_EQ(link->linkTarget(), "Module.app/Contents/MacOS/tool");
  EXPECT_TRUE(archive->verifyAll(&error)) << Describe(error);

  EXPECT_EQ(archive->creationTime(), cv::Date{1700000000});
  // The creation time of 1700000000 seconds is stored as this text in the TOC, with no zone
  // suffix.
  EXPECT_EQ(archive->tocProperty("creation-time"), "2023-11-14T22:13:20");
  // The header reports an empty style, not "none", when the TOC has no checksum.
  EXPECT_EQ(archive->headerChecksumStyle(), GetParam().tocChecksum == "none" ? "" : GetParam().tocChecksum);
  if (GetParam().tocChecksum != "none") {
    ASSERT_TRUE(archive->tocChecksum());
    // The writer puts the TOC checksum at the very start of the heap, offset 0.
    EXPECT_EQ(archive->tocChecksum()->offset, 0u);
    EXPECT_EQ(archive->tocChecksumBytes().size(), Digest::SizeOf(GetParam().tocChecksum));
    EXPECT_TRUE(archive->verifyTocChecksum(&error)) << Describe(error);
  }

  auto subdocs = archive->subdocs();
  ASSERT_EQ(subdocs.size(), 1u);
  EXPECT_EQ(subdocs[0].name(), "Resources");
  EXPECT_EQ(subdocs[0].property("version"), "1.2");
  EXPECT_EQ(subdocs[0].attribute("kind", "lang"), "en");
  // The Subdoc handles point into the archive's in-memory TOC. Edits through them show in
  // content() and in serialize's output. "owner/name" creates both missing elements.
  subdocs[0].setProperty("owner/name", "Corvane");
  subdocs[0].setAttribute("kind", "lang", "fr");
  EXPECT_EQ(subdocs[0].property("owner/name"), "Corvane");
  EXPECT_NE(subdocs[0].content().find("<name>Corvane</name>"), std::string::npos);
  ASSERT_TRUE(archive->serialize(scratch / "toc.xml", &error)) << Describe(error);
  std::string toc = ReadText(scratch / "toc.xml");
  EXPECT_NE(toc.find("<name>Corvane</name>"), std::string::npos);
  EXPECT_NE(toc.find("lang=\"fr\""), std::string::npos);
  EXPECT_NE(toc.find("<name>tool</name>"), std::string::npos);
}

// Each case pairs a TOC style with the same file style and alternates gzip and stored, so each
// digest is tried once.
INSTANTIATE_TEST_SUITE_P(Checksums, RoundTripTest,
                         ::testing::Values(RoundTripCase{"sha1", "sha1", Encoding::Gzip},
                                           RoundTripCase{"md5", "md5", Encoding::None},
                                           RoundTripCase{"sha256", "sha256", Encoding::Gzip},
                                           RoundTripCase{"sha512", "sha512", Encoding::None},
                                           RoundTripCase{"none", "none", Encoding::Gzip}));

// Writes 24 blocks of 1 MiB from a source path, not from memory. Each block has one byte in every
// 4096 set from the block index, so blocks differ.
TEST(ArchiveTest, LargeFilesAreStreamedInBoundedChunks) {
  ScratchFolder scratch;
  {
    std::ofstream big(scratch / "big", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 24; ++i) {
      // The char conversion wraps; only variety matters, not the exact values.
      for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
      big << block;
    }
  }
  WriterEntry entry;
  entry.path = "big";
  entry.sourcePath = scratch / "big";
  Writer writer;
  writer.add(entry);
  HVError error;
  ASSERT_TRUE(writer.write(scratch / "big.xar", &error)) << Describe(error);
  auto archive = Archive::Open(scratch / "big.xar", &error);
  ASSERT_TRUE(archive) << Describe(error);
  uint64_t total = 0;
  size_t largest = 0;
  ASSERT_TRUE(archive->readFile(
      archive->files()[0],
      [&](std::span<const uint8_t> chunk) {
        total += chunk.size();
        largest = std::max(largest, chunk.size());
        return true;
      },
      &error))
      << Describe(error);
  // 24u << 20 is 25165824 bytes, the whole file.
  EXPECT_EQ(total, 24u << 20);
  // 64 KiB is the output buffer of the decoders (kChunk in codec.cpp), so no chunk given to the
  // sink may exceed it.
  EXPECT_LE(largest, 64u * 1024);
}

// Archives that must not open.
struct OpenFailure {
  // Used as the test name suffix via the name generator below.
  std::string name;
  std::function<void(WriteOptions&)> setUp;
  int code;
};

class OpenFailureTest : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailureTest, IsRefusedWithAnError) {
  ScratchFolder scratch;
  WriteOptions options;
  GetParam().setUp(options);
  Writer writer(options);
  writer.addFile("payload", Bytes(std::string(5000, 'p')));
  ASSERT_TRUE(writer.write(scratch / "bad.xar"));
  std::vector<ErrorEvent> events;
  OpenOptions open;
  // A 4096-byte TOC limit makes a declared length of 1 << 20 exceed it, while the real TOC of one
  // small file stays under it.
  open.maxTocLength = 4096;
  open.errorHandler = [&events](const ErrorEvent& event) { events.push_back(event); };
  HVError error;
  EXPECT_EQ(Archive::Open(scratch / "bad.xar", &error, open), nullptr);
  EXPECT_EQ(error.domain(), kErrorDomain);
  EXPECT_EQ(error.code(), GetParam().code) << Describe(error);
  // Exactly one event per failed open. It names the archive's own path, because the failure
  // concerns no file inside it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, GetParam().code);
  EXPECT_EQ(events[0].filePath, scratch / "bad.xar");
}

// A declared length of 100 is below the real TOC and 4000 is above it but under the 4096 limit;
// both give EINVAL. 1 << 20 is over the limit and gives EFBIG.
INSTANTIATE_TEST_SUITE_P(
    Corruptions, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"BadTocChecksum", [](WriteOptions& o) { o.faults.badTocChecksum = true; }, EBADMSG},
        OpenFailure{"TocLongerThanDeclared", [](WriteOptions& o) { o.faults.declaredTocLength = 100; }, EINVAL},
        OpenFailure{"TocShorterThanDeclared", [](WriteOptions& o) { o.faults.declaredTocLength = 4000; }, EINVAL},
        OpenFailure{"TocAboveTheLimit", [](WriteOptions& o) { o.faults.declaredTocLength = 1 << 20; }, EFBIG}),
    [](const auto& info) { return info.param.name; });

// Every prefix of an archive is refused, at open or when its data is read.
TEST(ArchiveTest, TruncatedArchivesNeverVerify) {
  ScratchFolder scratch;
  WriteOptions options;
  // The data is stored without checksums, so a cut inside file data can only be caught by the heap
  // range check.
  options.encoding = Encoding::None;
  options.fileChecksum = "none";
  Writer writer(options);
  writer.addFile("a", Bytes("first file"));
  writer.addFile("b", Bytes("second file"));
  ASSERT_TRUE(writer.write(scratch / "full.xar"));
  std::string full = ReadText(scratch / "full.xar");
  // Tries every prefix length from 0 up to one byte short of the full file.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    // The temporary stream truncates cut.xar each time and is closed at the end of the statement,
    // before Open reads it.
    std::ofstream(scratch / "cut.xar", std::ios::binary | std::ios::trunc).write(full.data(), static_cast<std::streamsize>(cut));
    HVError error;
    auto archive = Archive::Open(scratch / "cut.xar", &error);
    if (archive) {
      // Some prefixes keep the header and TOC whole and so open; their damage must then show when
      // the data is read.
      EXPECT_FALSE(archive->verifyAll(&error)) << "cut at " << cut;
      EXPECT_EQ(error.code(), EINVAL) << "cut at " << cut;
    } else {
      EXPECT_EQ(error.code(), EINVAL) << "cut at " << cut << ": " << Describe(error);
    }
  }
}

TEST(ArchiveTest, MalformedFilesAreRefused) {
  ScratchFolder scratch;
  struct Case {
    std::string name;
    cv::Data bytes;
    int code;
  } cases[] = {
      {"empty", {}, EINVAL},
      {"short", Bytes("xar!"), EINVAL},
      {"magic", Bytes(std::string(64, 'x')), EINVAL},
  };
  for (const Case& test : cases) {
    std::ofstream(scratch / test.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(test.bytes.data()), static_cast<std::streamsize>(test.bytes.size()));
    HVError error;
    EXPECT_EQ(Archive::Open(scratch / test.name, &error), nullptr) << test.name;
    EXPECT_EQ(error.code(), test.code) << test.name << ": " << Describe(error);
  }
  // A header that announces a TOC far past the end of the file.
  cv::Data header = EncodeHeader(HeaderFor("sha1", 1ull << 40, 10));
  std::ofstream(scratch / "huge", std::ios::binary)
      .write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  HVError error;
  EXPECT_EQ(Archive::Open(scratch / "huge", &error), nullptr);
  // An impossible TOC size is reported as too big (EFBIG), not as malformed.
  EXPECT_EQ(error.code(), EFBIG);
  // Paths beyond the limit.
  Writer writer;
  // A single 5000-character name exceeds the default maxPathLength of 4096, so the whole archive
  // fails to open.
  writer.addFile(std::string(5000, 'n'), Bytes("long name"));
  ASSERT_TRUE(writer.write(scratch / "long.xar"));
  EXPECT_EQ(Archive::Open(scratch / "long.xar", &error), nullptr);
  EXPECT_EQ(error.code(), EINVAL);
  // Not regular files.
  EXPECT_EQ(Archive::Open(scratch.path(), &error), nullptr);
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(Archive::Open(scratch / "fifo", &error), nullptr);
  EXPECT_EQ(error.code(), EINVAL);
  EXPECT_EQ(Archive::Open(scratch / "missing", &error), nullptr);
  EXPECT_EQ(error.code(), ENOENT);
  // The error's user info carries the path exactly as it was passed to Open.
  EXPECT_EQ(error.userInfo().at(std::string(kHVFilePathErrorKey)).stringValue(), scratch / "missing");
}

// Damaged file data: the archive opens, but the file does not verify, and the error names it.
struct FileFailure {
  std::string name;
  std::function<void(EntryFaults&)> setUp;
  int code;
};

class FileFailureTest : public ::testing::TestWithParam<FileFailure> {};

TEST_P(FileFailureTest, VerificationNamesTheFile) {
  ScratchFolder scratch;
  Writer writer;
  writer.addFile("good", Bytes("fine"));
  WriterEntry bad;
  bad.path = "dir/bad";
  bad.contents = Bytes(std::string(10000, 'b'));
  GetParam().setUp(bad.faults);
  writer.add(bad);
  ASSERT_TRUE(writer.write(scratch / "a.xar"));
  auto archive = Archive::Open(scratch / "a.xar");
  ASSERT_TRUE(archive);
  std::vector<ErrorEvent> events;
  // Installed after open, so only the verification failure reaches the handler.
  archive->setErrorHandler([&events](const ErrorEvent& event) { events.push_back(event); });
  // The good file verifies alone; verifyAll then stops at dir/bad.
  EXPECT_TRUE(archive->verify(archive->files()[0]));
  HVError error;
  EXPECT_FALSE(archive->verifyAll(&error));
  EXPECT_EQ(error.code(), GetParam().code) << Describe(error);
  // A failure inside the archive names the in-archive path, not the archive file.
  EXPECT_EQ(error.userInfo().at(std::string(kHVFilePathErrorKey)).stringValue(), "dir/bad");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].filePath, "dir/bad");
}

// The bad entry holds 10000 bytes. A declared size of 100 is exceeded while decoding (EFBIG), and
// 20000 is never reached (EINVAL). An offset of 1 << 40 lies past the end of the file, and a
// length of UINT64_MAX makes offset plus length overflow. A length of 10 hands the decoder a cut
// stream. An encoding style that EncodingFromStyle does not know gives ENOTSUP.
INSTANTIATE_TEST_SUITE_P(
    Faults, FileFailureTest,
    ::testing::Values(
        FileFailure{"ArchivedChecksum", [](EntryFaults& f) { f.badArchivedChecksum = true; }, EBADMSG},
        FileFailure{"ExtractedChecksum", [](EntryFaults& f) { f.badExtractedChecksum = true; }, EBADMSG},
        FileFailure{"InflatesBeyondItsSize", [](EntryFaults& f) { f.declaredSize = 100; }, EFBIG},
        FileFailure{"ShorterThanItsSize", [](EntryFaults& f) { f.declaredSize = 20000; }, EINVAL},
        FileFailure{"OffsetBeyondTheEnd", [](EntryFaults& f) { f.declaredOffset = 1ull << 40; }, EINVAL},
        FileFailure{"LengthOverflows", [](EntryFaults& f) { f.declaredLength = UINT64_MAX; }, EINVAL},
        FileFailure{"CutStream", [](EntryFaults& f) { f.declaredLength = 10; }, EINVAL},
        FileFailure{"UnknownEncoding", [](EntryFaults& f) { f.encodingStyle = "application/x-rar"; }, ENOTSUP}),
    [](const auto& info) { return info.param.name; });

TEST(ArchiveTest, PathSanity) {
  // Accepts "." components, empty components from "//", and names that merely contain dots.
  for (const char* sane : {"a", "a/b", "a/./b", "a//b", "...", "a..b", "..a/b.."}) EXPECT_TRUE(IsSanePath(sane)) << sane;
  // Refuses empty paths, absolute paths and any path with a ".." component, wherever it stands.
  for (const char* unsafe : {"", "/a", "..", "../a", "a/..", "a/../b", "a/b/../../.."}) {
    EXPECT_FALSE(IsSanePath(unsafe)) << unsafe;
  }
  // An explicit length of 3 is needed; built from a C string, the view would end at the NUL.
  EXPECT_FALSE(IsSanePath(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace cv::xar
