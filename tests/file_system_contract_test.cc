// SPDX-License-Identifier: MIT
// What every file system behind the engine must do, checked the same way for the platform's own
// (POSIX, or Windows under wine) and for the in-memory double that the other tests rely on: opens
// and their refusals, identity, sharing, and the end of a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "file_system.h"
#include "memory_file_system.h"
#include "test_files.h"

namespace kvt {
namespace {

using test::TBytes;
using test::Text;

// A place for files, and the file system that reaches them.
class TFileStore {
 public:
  virtual ~TFileStore() = default;
  virtual TFileSystem& fs() = 0;
  virtual std::string Path(const std::string& name) = 0;
  virtual void Put(const std::string& name, const TBytes& bytes, bool read_only = false) = 0;
  virtual TBytes Get(const std::string& name) = 0;
  // Gives the file `existing` a second name.
  virtual void Link(const std::string& name, const std::string& existing) = 0;
};

class TDiskStore : public TFileStore {
 public:
  TFileSystem& fs() override { return DefaultFileSystem(); }
  std::string Path(const std::string& name) override { return dir_.Path(name); }
  void Put(const std::string& name, const TBytes& bytes, bool read_only) override {
    test::WriteBytes(Path(name), bytes);
    if (read_only) {
      std::filesystem::permissions(Path(name),
                                   std::filesystem::perms::owner_write |
                                       std::filesystem::perms::group_write |
                                       std::filesystem::perms::others_write,
                                   std::filesystem::perm_options::remove);
    }
  }
  TBytes Get(const std::string& name) override { return test::ReadBytes(Path(name)); }
  void Link(const std::string& name, const std::string& existing) override {
    std::filesystem::create_hard_link(Path(existing), Path(name));
  }

 private:
  test::TTempDir dir_;
};

class TMemoryStore : public TFileStore {
 public:
  TFileSystem& fs() override { return fs_; }
  std::string Path(const std::string& name) override { return name; }
  void Put(const std::string& name, const TBytes& bytes, bool read_only) override {
    fs_.Put(name, bytes, read_only);
  }
  TBytes Get(const std::string& name) override { return fs_.Get(name); }
  void Link(const std::string& name, const std::string& existing) override {
    fs_.Link(name, existing);
  }

 private:
  test::TMemoryFileSystem fs_;
};

struct TStoreKind {
  const char* name;
  std::function<std::unique_ptr<TFileStore>()> make;
};

class FileSystemContractTest : public ::testing::TestWithParam<TStoreKind> {
 protected:
  void SetUp() override { store_ = GetParam().make(); }
  TFileSystem& fs() { return store_->fs(); }
  std::string Path(const std::string& name) { return store_->Path(name); }

  std::unique_ptr<TFileStore> store_;
};

TBytes ReadAll(TFile& file) {
  TBytes bytes(64);
  bytes.resize(ReadFully(file, bytes.data(), bytes.size()));
  return bytes;
}

// A source converted into a target is only read, so a read-only one is opened too; it is held
// against runs in place, and a run in place holds it against sources.
TEST_P(FileSystemContractTest, OpenSourceReadsAndHolds) {
  store_->Put("ro.img", Text("abcd"), /*read_only=*/true);
  store_->Put("a.img", Text("abcd"));
  TOpenResult read_only = fs().OpenSource(Path("ro.img"));
  ASSERT_TRUE(read_only.file);
  EXPECT_EQ(ReadAll(*read_only.file), Text("abcd"));

  TOpenResult source = fs().OpenSource(Path("a.img"));
  ASSERT_TRUE(source.file);
  EXPECT_EQ(fs().OpenExisting(Path("a.img")).refusal, TRefusal::kHeld);
  EXPECT_TRUE(source.file->Close().ok());
  TOpenResult in_place = fs().OpenExisting(Path("a.img"));
  ASSERT_TRUE(in_place.file);
  EXPECT_EQ(fs().OpenSource(Path("a.img")).refusal, TRefusal::kHeld);
  EXPECT_EQ(fs().OpenSource(Path("missing.img")).file, nullptr);
}

TEST_P(FileSystemContractTest, OpenExistingHoldsTheFileAlone) {
  store_->Put("a.img", Text("abcd"));
  TOpenResult first = fs().OpenExisting(Path("a.img"));
  ASSERT_TRUE(first.file);
  EXPECT_EQ(first.file->Path(), Path("a.img"));
  EXPECT_EQ(ReadAll(*first.file), Text("abcd"));

  // Held by this run: a second open, by the same name or another, is refused as held.
  store_->Link("b.img", "a.img");
  for (const char* name : {"a.img", "b.img"}) {
    TOpenResult second = fs().OpenExisting(Path(name));
    EXPECT_FALSE(second.file) << name;
    EXPECT_NE(second.error, 0) << name;
    EXPECT_EQ(second.refusal, TRefusal::kHeld) << name;
  }
  EXPECT_TRUE(first.file->Close().ok());
  TOpenResult again = fs().OpenExisting(Path("b.img"));
  EXPECT_TRUE(again.file) << "released by the close";
}

TEST_P(FileSystemContractTest, Refusals) {
  store_->Put("ro.img", Text("abcd"), /*read_only=*/true);
  struct {
    const char* name;
    std::function<TOpenResult()> open;
    TRefusal refusal;  // kNone: a system error
  } cases[] = {
      {"a missing file", [&] { return fs().OpenExisting(Path("missing.img")); }, TRefusal::kNone},
      {"an empty path", [&] { return fs().OpenExisting(""); }, TRefusal::kNone},
      {"a read-only file", [&] { return fs().OpenExisting(Path("ro.img")); }, TRefusal::kReadOnly},
      {"a read-only target", [&] { return fs().OpenTarget(Path("ro.img"), std::nullopt); },
       TRefusal::kReadOnly},
      {"an empty target", [&] { return fs().OpenTarget("", std::nullopt); }, TRefusal::kNone},
      {"a read-only shared open", [&] { return fs().OpenShared(Path("ro.img")); },
       TRefusal::kReadOnly},
  };
  for (const auto& c : cases) {
    TOpenResult r = c.open();
    EXPECT_FALSE(r.file) << c.name;
    EXPECT_NE(r.error, 0) << c.name;
    EXPECT_EQ(r.refusal, c.refusal) << c.name;
  }
  EXPECT_EQ(store_->Get("ro.img"), Text("abcd"));
}

TEST_P(FileSystemContractTest, OpenTargetChangesNothingAndNeverOpensTheOneToRefuse) {
  store_->Put("s.img", Text("source"));
  store_->Link("same.img", "s.img");
  store_->Put("t.img", Text("old target"));
  std::optional<TFileIdentity> source = fs().IdentityOf(Path("s.img"));
  ASSERT_TRUE(source);

  TOpenResult refused = fs().OpenTarget(Path("same.img"), source);
  EXPECT_FALSE(refused.file);
  EXPECT_EQ(refused.refusal, TRefusal::kSameAsSource);
  EXPECT_EQ(store_->Get("s.img"), Text("source"));

  TOpenResult target = fs().OpenTarget(Path("t.img"), source);
  ASSERT_TRUE(target.file);
  EXPECT_TRUE(target.regular);
  EXPECT_EQ(fs().OpenTarget(Path("t.img"), source).refusal, TRefusal::kHeld);
  EXPECT_TRUE(target.file->Close().ok());
  EXPECT_EQ(store_->Get("t.img"), Text("old target"));

  // A target yet to be made is neither refused nor made here.
  TOpenResult none = fs().OpenTarget(Path("new.img"), source);
  EXPECT_FALSE(none.file);
  EXPECT_EQ(none.error, 0);
  EXPECT_EQ(fs().IdentityOf(Path("new.img")), std::nullopt);
}

// The run's own files: made only new, so a name that exists (a stale one, one held, one planted)
// is refused and left as it was; a leftover is opened as itself; written, cut, flushed, renamed
// over a target while still held, removed.
TEST_P(FileSystemContractTest, ScratchFilesAreMadeNewRenamedAndRemoved) {
  store_->Put("t.img", Text("old target"));
  store_->Put("t.img-kvtpartial", Text("stale, left by a killed run"));
  EXPECT_EQ(fs().CreateScratch(Path("t.img-kvtpartial"), std::nullopt).refusal, TRefusal::kExists);
  EXPECT_EQ(store_->Get("t.img-kvtpartial"), Text("stale, left by a killed run"));
  TOpenResult leftover = fs().OpenLeftover(Path("t.img-kvtpartial"), false);
  ASSERT_TRUE(leftover.file);
  EXPECT_EQ(fs().OpenLeftover(Path("t.img-kvtpartial"), false).refusal, TRefusal::kHeld);
  EXPECT_TRUE(leftover.file->Close().ok());
  EXPECT_EQ(fs().Remove(Path("t.img-kvtpartial")), 0);

  TOpenResult scratch = fs().CreateScratch(Path("t.img-kvtpartial"), std::nullopt);
  ASSERT_TRUE(scratch.file);
  EXPECT_EQ(SizeOrThrow(*scratch.file), 0u);
  EXPECT_EQ(fs().CreateScratch(Path("t.img-kvtpartial"), std::nullopt).refusal, TRefusal::kExists);
  EXPECT_EQ(fs().OpenLeftover(Path("t.img-kvtpartial"), false).refusal, TRefusal::kHeld);

  WriteFully(*scratch.file, "converted!", 10);
  TruncateOrThrow(*scratch.file, 9);
  EXPECT_EQ(SizeOrThrow(*scratch.file), 9u);
  EXPECT_EQ(SeekOrThrow(*scratch.file, 0, TSeekOrigin::kCurrent), 10u) << "the position stays";
  FlushOrThrow(*scratch.file);
  EXPECT_EQ(fs().Rename(Path("t.img-kvtpartial"), Path("t.img")), 0);
  EXPECT_EQ(fs().FlushFolder(Path("t.img")), 0);
  EXPECT_TRUE(scratch.file->Close().ok());
  EXPECT_EQ(store_->Get("t.img"), Text("converted"));
  EXPECT_EQ(fs().IdentityOf(Path("t.img-kvtpartial")), std::nullopt);

  EXPECT_EQ(fs().Remove(Path("t.img")), 0);
  EXPECT_EQ(fs().IdentityOf(Path("t.img")), std::nullopt);
  EXPECT_TRUE(IsNotFound(fs().Remove(Path("t.img"))));
}

TEST_P(FileSystemContractTest, IdentityFollowsTheFileNotTheName) {
  store_->Put("a.img", Text("a"));
  store_->Link("hard.img", "a.img");
  store_->Put("b.img", Text("a"));
  std::optional<TFileIdentity> a = fs().IdentityOf(Path("a.img"));
  ASSERT_TRUE(a);
  EXPECT_EQ(fs().IdentityOf(Path("hard.img")), a);
  EXPECT_NE(fs().IdentityOf(Path("b.img")), a) << "another file with the same bytes";
  EXPECT_EQ(fs().IdentityOf(Path("missing.img")), std::nullopt);

  // An open file knows its identity, whatever name it was opened by; a file held by a run can
  // still be looked up by name.
  TOpenResult open = fs().OpenExisting(Path("hard.img"));
  ASSERT_TRUE(open.file);
  EXPECT_EQ(open.file->Identity(), a);
  EXPECT_EQ(fs().IdentityOf(Path("a.img")), a);
}

TEST_P(FileSystemContractTest, SharedOpensShare) {
  store_->Put("a.img", Text("abcd"));
  TOpenResult first = fs().OpenShared(Path("a.img"));
  TOpenResult second = fs().OpenShared(Path("a.img"));
  ASSERT_TRUE(first.file);
  ASSERT_TRUE(second.file);
  WriteFully(*first.file, "XY", 2);
  EXPECT_EQ(ReadAll(*second.file), Text("XYcd"));
  EXPECT_FALSE(fs().OpenShared(Path("missing.img")).file);
}

TEST_P(FileSystemContractTest, EndOfFile) {
  store_->Put("a.img", Text("abcde"));
  TOpenResult open = fs().OpenExisting(Path("a.img"));
  ASSERT_TRUE(open.file);
  TFile& file = *open.file;
  EXPECT_EQ(SizeOrThrow(file), 5u);
  EXPECT_EQ(SeekOrThrow(file, 3, TSeekOrigin::kBegin), 3u);
  EXPECT_EQ(ReadAll(file), Text("de")) << "a read stops at the end";
  char byte;
  TIoResult at_end = file.Read(&byte, 1);
  EXPECT_TRUE(at_end.ok());
  EXPECT_EQ(at_end.value, 0u) << "and returns 0 there";
  EXPECT_EQ(SeekOrThrow(file, -1, TSeekOrigin::kCurrent), 4u);
  // A write at the end makes the file longer.
  EXPECT_EQ(SeekOrThrow(file, 5, TSeekOrigin::kBegin), 5u);
  WriteFully(file, "f", 1);
  EXPECT_EQ(SizeOrThrow(file), 6u);
  EXPECT_TRUE(file.Close().ok());
  EXPECT_EQ(store_->Get("a.img"), Text("abcdef"));
}

// Reads at an offset, as a spread scan's threads make them, from a source and from a file held
// alone: the bytes there, as many as there are, none at or past the end, with an error for none.
TEST_P(FileSystemContractTest, ReadsAtAnOffset) {
  store_->Put("a.img", Text("abcdefgh"));
  for (bool source : {true, false}) {
    TOpenResult open = source ? fs().OpenSource(Path("a.img")) : fs().OpenExisting(Path("a.img"));
    ASSERT_TRUE(open.file);
    TFile& file = *open.file;
    ASSERT_TRUE(file.CanReadAt());
    std::uint8_t bytes[8] = {};
    EXPECT_EQ(ReadFullyAt(file, bytes, 3, 5), 3u);
    EXPECT_EQ(TBytes(bytes, bytes + 3), Text("fgh"));
    EXPECT_EQ(ReadFullyAt(file, bytes, 4, 6), 2u) << "up to the end";
    EXPECT_EQ(TBytes(bytes, bytes + 2), Text("gh"));
    EXPECT_EQ(ReadFullyAt(file, bytes, 4, 8), 0u) << "none at the end";
    EXPECT_EQ(ReadFullyAt(file, bytes, 4, 100), 0u) << "none past it";
    EXPECT_EQ(ReadFullyAt(file, bytes, 2, 0), 2u);
    EXPECT_EQ(TBytes(bytes, bytes + 2), Text("ab"));
    // A read at the position, once it is set, reads from there whatever was read at offsets.
    EXPECT_EQ(SeekOrThrow(file, 1, TSeekOrigin::kBegin), 1u);
    EXPECT_EQ(ReadAll(file), Text("bcdefgh"));
    EXPECT_TRUE(file.Close().ok());
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FileSystemContractTest,
    ::testing::Values(TStoreKind{"Platform", [] { return std::make_unique<TDiskStore>(); }},
                      TStoreKind{"Memory", [] { return std::make_unique<TMemoryStore>(); }}),
    [](const ::testing::TestParamInfo<TStoreKind>& info) { return info.param.name; });

}  // namespace
}  // namespace kvt
