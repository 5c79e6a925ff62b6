#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "NmbBlobFile.h"
#include "NmbMemoFile.h"
#include "kxFileSystem.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

class XorCipher : public TNmbCipher {
 public:
  void EncryptBlock(uint8_t* b, size_t n) override {
    for (size_t i = 0; i < n; ++i) b[i] ^= static_cast<uint8_t>(0x5A + i);
  }
  void DecryptBlock(uint8_t* b, size_t n) override { EncryptBlock(b, n); }
  bool SameAs(const TNmbCipher& o) const override { return dynamic_cast<const XorCipher*>(&o) != nullptr; }
};

int32_t Int32At(const std::vector<uint8_t>& f, int64_t at) {
  int32_t v = 0;
  if (at >= 0 && at + 4 <= static_cast<int64_t>(f.size())) std::memcpy(&v, f.data() + at, 4);
  return v;
}

void PutInt32(std::vector<uint8_t>& f, int64_t at, int32_t v) {
  if (f.size() < static_cast<size_t>(at + 4)) f.resize(static_cast<size_t>(at + 4));
  std::memcpy(f.data() + at, &v, 4);
}

std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Memo text without 0, 26 or line-break bytes, so that it reads back as written.
std::string Text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('A' + rng() % 26);
  return s;
}

class BlockFileTest : public ::testing::Test {
 protected:
  void SetUp() override { pm_.RegisterClient(1, 40960); }
  void TearDown() override {
    pm_.UnregisterClient(1, 40960);
    EXPECT_EQ(pm_.StorageCount(), 0);
  }
  std::unique_ptr<TNmbClientStorage> Storage(const std::string& name) {
    auto c = std::make_unique<TNmbClientStorage>(pm_, nullptr, 1, &mem_);
    c->SetFileName(name);
    return c;
  }
  std::unique_ptr<TNmbMemoFile> NewMemo(const std::string& name = "/t.nmbm") {
    auto f = std::make_unique<TNmbMemoFile>(Storage(name));
    EXPECT_EQ(f->NewFile(), 0);
    return f;
  }
  std::unique_ptr<TNmbBlobFile> NewBlob(int blockSize = 512, const std::string& name = "/t.nmbb") {
    auto f = std::make_unique<TNmbBlobFile>(Storage(name));
    f->SetBlockSize(blockSize);
    EXPECT_EQ(f->NewFile(), 0);
    return f;
  }
  std::unique_ptr<TNmbMemoFile> OpenMemo(const std::string& name = "/t.nmbm") {
    auto f = std::make_unique<TNmbMemoFile>(Storage(name));
    EXPECT_EQ(f->Open(false, false), 0);
    return f;
  }
  std::unique_ptr<TNmbBlobFile> OpenBlob(const std::string& name = "/t.nmbb") {
    auto f = std::make_unique<TNmbBlobFile>(Storage(name));
    EXPECT_EQ(f->Open(false, false), 0);
    return f;
  }
  // A file of `blocks` blocks after the header, all zero, with the header set.
  std::vector<uint8_t> RawFile(int blockSize, int32_t next, int32_t last, int blocks) {
    std::vector<uint8_t> f(static_cast<size_t>(blockSize) * (blocks + 1), 0);
    PutInt32(f, 0, next);
    PutInt32(f, 4, last);
    PutInt32(f, 8, blockSize);
    return f;
  }
  std::vector<uint8_t> File(const std::string& name) { return mem_.Contents(name); }

  TNmbPageManager& pm_ = TNmbPageManager::Instance();
  TkxMemFileSystem mem_;
};

}  // namespace

// ---- format edge cases ------------------------------------------------------------

TEST_F(BlockFileTest, EmptyValuesAllocateNothingAndReadBackEmpty) {
  auto memo = NewMemo();
  auto blob = NewBlob();
  EXPECT_EQ(memo->WriteString(0, ""), 0);
  EXPECT_EQ(blob->WriteString(0, ""), 0);
  EXPECT_EQ(blob->WriteData(0, nullptr, 0), 0);
  EXPECT_EQ(memo->LastBlock(), 0);
  EXPECT_EQ(blob->LastBlock(), 0);
  EXPECT_EQ(memo->NextBlock(), 1);
  std::string s = "stale";
  EXPECT_EQ(memo->ReadString(0, s), 0);
  EXPECT_EQ(s, "");
  s = "stale";
  EXPECT_EQ(blob->ReadString(0, s), 0);
  EXPECT_EQ(s, "");
  EXPECT_EQ(memo->CalcMemoLength(0), 0);
  EXPECT_EQ(blob->CalcBlobLength(0), 0);
  EXPECT_EQ(blob->ReadBlobType(0), 0);
  // Replacing a value by an empty one frees it and returns 0.
  int32_t b = memo->WriteString(0, "x");
  EXPECT_EQ(b, 1);
  EXPECT_EQ(memo->WriteString(b, ""), 0);
  EXPECT_EQ(memo->NextBlock(), 1);
  EXPECT_EQ(memo->LastBlock(), 1);
}

TEST_F(BlockFileTest, NewFileHeaderAndLayout) {
  auto memo = NewMemo();
  auto blob = NewBlob(1024);
  std::vector<uint8_t> m = File("/t.nmbm"), b = File("/t.nmbb");
  EXPECT_EQ(Int32At(m, 0), 1);
  EXPECT_EQ(Int32At(m, 4), 0);
  EXPECT_EQ(Int32At(m, 8), 256);
  EXPECT_EQ(Int32At(b, 8), 1024);
  EXPECT_EQ(blob->BlockSize(), 1024);
  EXPECT_EQ(memo->BlockSize(), 256);
  EXPECT_TRUE(memo->FixedBlockSize());
  EXPECT_FALSE(blob->FixedBlockSize());
  memo->SetBlockSize(512);  // fixed: ignored
  EXPECT_EQ(memo->BlockSize(), 256);
}

TEST_F(BlockFileTest, MemoTextFillsBlocksAndTheTerminatorMayTakeOneOfItsOwn) {
  struct Case {
    size_t chars;
    int32_t blocks;
  };
  for (Case k : {Case{1, 1}, Case{251, 1}, Case{252, 2}, Case{253, 2}, Case{503, 2}, Case{504, 3}}) {
    auto memo = NewMemo();
    std::string text = Text(k.chars, static_cast<uint32_t>(k.chars));
    int32_t first = memo->WriteString(0, text);
    ASSERT_EQ(first, 1) << k.chars;
    EXPECT_EQ(memo->LastBlock(), k.blocks) << k.chars;
    std::string back;
    EXPECT_EQ(memo->ReadString(first, back), 0);
    EXPECT_EQ(back, text);
    EXPECT_EQ(memo->CalcMemoLength(first), static_cast<int64_t>(k.chars));
    ASSERT_EQ(memo->Flush(), 0);
    std::vector<uint8_t> f = File("/t.nmbm");
    // Blocks are consecutive: each links to the next, the last to -1.
    for (int32_t b = 1; b <= k.blocks; ++b) EXPECT_EQ(Int32At(f, b * 256), b < k.blocks ? b + 1 : -1) << k.chars;
    EXPECT_EQ(f[k.blocks * 256 + 4 + k.chars % 252], 0) << "terminator of " << k.chars;
  }
}

TEST_F(BlockFileTest, BlobSizeFieldAndDataAcrossBlocks) {
  struct Case {
    size_t size;
    int32_t blocks;
  };
  for (Case k : {Case{1, 1}, Case{504, 1}, Case{505, 2}, Case{1012, 2}, Case{1013, 3}}) {
    auto blob = NewBlob(512);
    std::string data = Pattern(k.size, static_cast<uint32_t>(k.size));
    int32_t first = blob->WriteString(0, data);
    ASSERT_EQ(first, 1);
    EXPECT_EQ(blob->LastBlock(), k.blocks) << k.size;
    EXPECT_EQ(blob->CalcBlobLength(first), static_cast<int64_t>(k.size));
    std::string back;
    EXPECT_EQ(blob->ReadString(first, back), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(blob->Flush(), 0);
    std::vector<uint8_t> f = File("/t.nmbb");
    EXPECT_EQ(Int32At(f, 512 + 4), static_cast<int32_t>(k.size));
    EXPECT_EQ(std::memcmp(f.data() + 512 + 8, data.data(), std::min<size_t>(k.size, 504)), 0);
    EXPECT_EQ(Int32At(f, k.blocks * 512), -1);
    if (k.size == 505) {
      EXPECT_EQ(f[2 * 512 + 4], static_cast<uint8_t>(data[504]));  // 1 data byte in block 2
    }
  }
}

TEST_F(BlockFileTest, LineBreaksAreStoredAsCrAndReadBackPerMode) {
  auto memo = NewMemo();
  int32_t b = memo->WriteString(0, "a\nb\r\nc");
  ASSERT_EQ(b, 1);
  ASSERT_EQ(memo->Flush(), 0);
  std::vector<uint8_t> f = File("/t.nmbm");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data() + 256 + 4), 6), std::string("a\rb\rc\0", 6));
  EXPECT_EQ(memo->CalcMemoLength(b), 7);
  struct Case {
    int64_t maxLen;
    bool supress;
    std::string expect;
  };
  const Case cases[] = {
      {-1, false, "a\r\nb\r\nc"},
      {-1, true, "a b c"},
      {0, false, ""},
      {1, false, "a"},
      {2, false, "a"},  // the CR LF pair would pass the limit: left out
      {3, false, "a\r\n"},
      {4, false, "a\r\nb"},
      {2, true, "a "},
      {100, false, "a\r\nb\r\nc"},
  };
  for (const Case& k : cases) {
    std::string s;
    EXPECT_EQ(memo->ReadMemo(b, s, k.maxLen, k.supress), 0);
    EXPECT_EQ(s, k.expect) << k.maxLen << " " << k.supress;
  }
}

TEST_F(BlockFileTest, StoredLfReadsAsSpaceAndByte26EndsTheText) {
  // Written by another program: a lone LF and an end-of-file byte.
  std::vector<uint8_t> f = RawFile(256, 2, 1, 1);
  PutInt32(f, 256, -1);
  std::memcpy(f.data() + 256 + 4, "x\ny\x1Az", 5);
  mem_.SetContents("/t.nmbm", f);
  auto memo = OpenMemo();
  std::string s;
  EXPECT_EQ(memo->ReadString(1, s), 0);
  EXPECT_EQ(s, "x y");
  EXPECT_EQ(memo->CalcMemoLength(1), 3);
}

TEST_F(BlockFileTest, FreedChainHeadsTheFreeListAndIsReusedInChainOrder) {
  auto memo = NewMemo();
  int32_t v[4];
  for (int i = 0; i < 4; ++i) v[i] = memo->WriteString(0, "v" + std::to_string(i));
  ASSERT_EQ(memo->LastBlock(), 4);
  ASSERT_EQ(memo->FreeBlocks(v[2]), 0);  // free list: 3 -> 5
  ASSERT_EQ(memo->FreeBlocks(v[0]), 0);  // free list: 1 -> 3 -> 5
  EXPECT_EQ(memo->NextBlock(), 1);
  // A 3-block value takes 1, 3 and then appends 5.
  std::string three = Text(600, 7);
  int32_t w = memo->WriteString(0, three);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(memo->LastBlock(), 5);
  ASSERT_EQ(memo->Flush(), 0);
  std::vector<uint8_t> f = File("/t.nmbm");
  EXPECT_EQ(Int32At(f, 1 * 256), 3);
  EXPECT_EQ(Int32At(f, 3 * 256), 5);
  EXPECT_EQ(Int32At(f, 5 * 256), -1);
  // Freeing it: its first block heads the list, its last block links to the
  // former head (the block the next append would use).
  ASSERT_EQ(memo->FreeBlocks(w), 0);
  EXPECT_EQ(memo->NextBlock(), 1);
  ASSERT_EQ(memo->Flush(), 0);
  f = File("/t.nmbm");
  EXPECT_EQ(Int32At(f, 0), 1);
  EXPECT_EQ(Int32At(f, 5 * 256), 6);
  // The next value reuses exactly those blocks in chain order.
  std::string other = Text(700, 8);
  EXPECT_EQ(memo->WriteString(0, other), 1);
  EXPECT_EQ(memo->LastBlock(), 5);
  EXPECT_EQ(memo->NextBlock(), 6);
  ASSERT_EQ(memo->Flush(), 0);
  f = File("/t.nmbm");
  EXPECT_EQ(Int32At(f, 1 * 256), 3);
  EXPECT_EQ(Int32At(f, 3 * 256), 5);
  EXPECT_EQ(Int32At(f, 5 * 256), -1);
  std::string s;
  EXPECT_EQ(memo->ReadString(1, s), 0);
  EXPECT_EQ(s, other);
  EXPECT_EQ(memo->ReadString(v[1], s), 0);
  EXPECT_EQ(s, "v1");

  // With a free list in place, a freed chain's last block links to its head.
  ASSERT_EQ(memo->FreeBlocks(v[1]), 0);  // 2 -> 6
  ASSERT_EQ(memo->FreeBlocks(1), 0);     // 1 -> 3 -> 5 -> 2 -> 6
  ASSERT_EQ(memo->Flush(), 0);
  f = File("/t.nmbm");
  EXPECT_EQ(Int32At(f, 0), 1);
  EXPECT_EQ(Int32At(f, 5 * 256), 2);
  EXPECT_EQ(Int32At(f, 2 * 256), 6);
  std::string four = Text(900, 9);
  EXPECT_EQ(memo->WriteString(0, four), 1);
  EXPECT_EQ(memo->LastBlock(), 5);
  EXPECT_EQ(memo->NextBlock(), 6);
  ASSERT_EQ(memo->Flush(), 0);
  f = File("/t.nmbm");
  EXPECT_EQ(Int32At(f, 1 * 256), 3);
  EXPECT_EQ(Int32At(f, 3 * 256), 5);
  EXPECT_EQ(Int32At(f, 5 * 256), 2);
  EXPECT_EQ(Int32At(f, 2 * 256), -1);
  EXPECT_EQ(memo->ReadString(1, s), 0);
  EXPECT_EQ(s, four);
  EXPECT_EQ(memo->ReadString(v[3], s), 0);
  EXPECT_EQ(s, "v3");
}

TEST_F(BlockFileTest, BlobHeaderBlockSizes) {
  struct Case {
    int32_t header;
    bool damaged;
    int blockSize;
  };
  const Case cases[] = {{512, false, 512}, {0, false, 4096},      {16, false, 16},  {15, true, 0},
                        {1, true, 0},      {65768, false, 65768}, {65769, true, 0}, {70000, true, 0},
                        {-512, true, 0},   {3000, false, 3000}};
  for (const Case& k : cases) {
    int bs = k.blockSize ? k.blockSize : 512;
    std::vector<uint8_t> f = RawFile(bs, 1, 0, 0);
    PutInt32(f, 8, k.header);
    f.resize(std::max<size_t>(f.size(), 8192));
    mem_.SetContents("/t.nmbb", f);
    auto blob = OpenBlob();
    EXPECT_EQ(blob->Damaged(), k.damaged) << k.header;
    if (!k.damaged) {
      EXPECT_EQ(blob->BlockSize(), k.blockSize);
    }
    std::vector<uint8_t> before = File("/t.nmbb");
    int32_t rc = blob->WriteString(0, "abc");
    if (k.damaged) {
      EXPECT_EQ(rc, -113) << k.header;
      EXPECT_EQ(blob->Flush(), 0);
      EXPECT_EQ(File("/t.nmbb"), before) << "a refused write changes nothing";
    } else {
      EXPECT_EQ(rc, 1) << k.header;
    }
  }
}

TEST_F(BlockFileTest, BlockSizesThatStraddleTilesRoundTrip) {
  // 3000 and 1000 do not divide the 8192-byte tiles; 16384 spans two tiles.
  for (int bs : {3000, 1000, 16384, 65768, 16}) {
    {
      auto blob = NewBlob(bs);
      std::vector<std::pair<int32_t, std::string>> values;
      for (size_t n : {size_t(1), size_t(bs - 8), size_t(bs - 7), size_t(3 * bs + 5), size_t(20000)}) {
        std::string data = Pattern(n, static_cast<uint32_t>(n + bs));
        int32_t b = blob->WriteString(0, data);
        ASSERT_GT(b, 0) << bs;
        values.emplace_back(b, data);
      }
      ASSERT_EQ(blob->Flush(), 0);
      // Block n lies at n * block size in the file, also across tile boundaries.
      std::vector<uint8_t> f = File("/t.nmbb");
      for (auto& [b, data] : values) {
        EXPECT_EQ(Int32At(f, int64_t(b) * bs + 4), static_cast<int32_t>(data.size()));
        EXPECT_EQ(std::memcmp(f.data() + int64_t(b) * bs + 8, data.data(), std::min<size_t>(data.size(), bs - 8)), 0);
      }
    }
    auto blob = OpenBlob();
    EXPECT_FALSE(blob->Damaged());
    EXPECT_EQ(blob->BlockSize(), bs);
    std::vector<TNmbBlockRef> refs;
    for (int32_t b = 1, i = 0; b <= blob->LastBlock(); ++i) {
      std::string s;
      ASSERT_EQ(blob->ReadString(b, s), 0) << bs << " block " << b;
      refs.push_back({i, "Data", b});
      b += static_cast<int32_t>(TNmbBlobFile::BlocksForSize(static_cast<int64_t>(s.size()), bs));
    }
    EXPECT_EQ(refs.size(), 5u);
    std::vector<TNmbBlockCheckRow> rows;
    EXPECT_EQ(blob->Check("T", refs, rows), 0);
    EXPECT_TRUE(rows.empty()) << bs;
  }
}

// ---- large values and reuse -------------------------------------------------------

// A value replaced in place takes the blocks of the value it replaces (and
// appends what it needs beyond them). While the file keeps its old state,
// EndKeep(true) gives the old value, the free list and the header back;
// EndKeep(false) keeps the new value.
TEST_F(BlockFileTest, ReplacingInPlaceReusesTheBlocksAndKeptStateTakesItBack) {
  for (bool memo : {true, false}) {
    SCOPED_TRACE(memo ? "memo" : "blob");
    std::unique_ptr<TNmbBlockedBinaryFile> f;
    if (memo)
      f = NewMemo();
    else
      f = NewBlob();
    const std::string oldValue(1500, 'o'), other(700, 'x'), bigger(2600, 'b');
    const int32_t a = f->WriteString(0, oldValue), b = f->WriteString(0, other);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    ASSERT_EQ(f->Flush(), 0);
    EXPECT_TRUE(f->MayFreeFirst(a, true));
    const int32_t next0 = f->NextBlock(), last0 = f->LastBlock();

    f->BeginKeep();
    ASSERT_EQ(f->WriteString(a, bigger), a) << "the new value starts in the old one's first block";
    EXPECT_GT(f->LastBlock(), last0);
    std::string s;
    ASSERT_EQ(f->ReadString(a, s), 0);
    EXPECT_TRUE(s == bigger);
    ASSERT_EQ(f->EndKeep(true), 0);
    EXPECT_EQ(f->NextBlock(), next0);
    EXPECT_EQ(f->LastBlock(), last0);
    for (auto [block, want] : {std::pair<int32_t, std::string>{a, oldValue}, {b, other}}) {
      ASSERT_EQ(f->ReadString(block, s), 0);
      EXPECT_TRUE(s == want) << block;
    }
    std::vector<TNmbBlockRef> refs = {{1, "V", a}, {2, "V", b}};
    std::vector<TNmbBlockCheckRow> rows;
    EXPECT_EQ(f->Check("T", refs, rows), 0);
    EXPECT_TRUE(rows.empty()) << rows.size() << " findings, first: " << (rows.empty() ? "" : rows[0].Description);

    // Kept and then forgotten: the value stays, in the same blocks as before
    // plus the ones it needs beyond them.
    f->BeginKeep();
    ASSERT_EQ(f->WriteString(a, oldValue), a);
    ASSERT_EQ(f->EndKeep(false), 0);
    EXPECT_EQ(f->LastBlock(), last0);
    ASSERT_EQ(f->ReadString(a, s), 0);
    EXPECT_TRUE(s == oldValue);
    rows.clear();
    EXPECT_EQ(f->Check("T", refs, rows), 0);
    EXPECT_TRUE(rows.empty());
    f.reset();
  }
}

TEST_F(BlockFileTest, LargeValuesSurviveReplaceDeleteAndRewriteWithoutGrowth) {
  auto memo = NewMemo();
  auto blob = NewBlob(512);
  std::string text = Text(100 * 1024, 1), data = Pattern(1024 * 1024, 2);
  // Line breaks in the memo: stored as CR, read back as CR LF.
  for (size_t i = 100; i < text.size(); i += 97) text[i] = '\n';
  std::string textBack = text;
  for (size_t i = textBack.find('\n'); i != std::string::npos; i = textBack.find('\n', i + 2))
    textBack.replace(i, 1, "\r\n");

  int32_t m = memo->WriteString(0, text), b = blob->WriteString(0, data);
  ASSERT_GT(m, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(memo->Flush(), 0);
  ASSERT_EQ(blob->Flush(), 0);
  const int32_t memoLast = memo->LastBlock(), blobLast = blob->LastBlock();
  const int64_t memoSize = File("/t.nmbm").size(), blobSize = File("/t.nmbb").size();
  EXPECT_EQ(blobLast, TNmbBlobFile::BlocksForSize(1024 * 1024, 512));

  for (int round = 0; round < 2; ++round) {
    // Replace: the old chain is freed first and reused by the new value.
    std::string text2 = text, data2 = data;
    text2[5] = 'z';
    data2[700000] ^= 0x55;
    m = memo->WriteString(m, text2);
    b = blob->WriteString(b, data2);
    ASSERT_GT(m, 0);
    ASSERT_GT(b, 0);
    std::string s;
    ASSERT_EQ(memo->ReadString(m, s), 0);
    std::string expect = textBack;
    expect[5] = 'z';
    EXPECT_EQ(s, expect);
    EXPECT_EQ(memo->CalcMemoLength(m), static_cast<int64_t>(expect.size()));
    ASSERT_EQ(blob->ReadString(b, s), 0);
    EXPECT_EQ(s, data2);
    // Delete, then write again.
    ASSERT_EQ(memo->FreeBlocks(m), 0);
    ASSERT_EQ(blob->FreeBlocks(b), 0);
    EXPECT_EQ(memo->NextBlock(), m);
    EXPECT_EQ(blob->NextBlock(), b);
    m = memo->WriteString(0, text);
    b = blob->WriteString(0, data);
    ASSERT_EQ(memo->ReadString(m, s), 0);
    EXPECT_EQ(s, textBack);
    ASSERT_EQ(blob->ReadString(b, s), 0);
    EXPECT_EQ(s, data);
    ASSERT_EQ(memo->Flush(), 0);
    ASSERT_EQ(blob->Flush(), 0);
    EXPECT_EQ(memo->LastBlock(), memoLast) << "round " << round;
    EXPECT_EQ(blob->LastBlock(), blobLast) << "round " << round;
    EXPECT_EQ(static_cast<int64_t>(File("/t.nmbm").size()), memoSize);
    EXPECT_EQ(static_cast<int64_t>(File("/t.nmbb").size()), blobSize);
  }
  // Everything still checks clean after reopening.
  memo.reset();
  blob.reset();
  auto blob2 = OpenBlob();
  std::vector<TNmbBlockCheckRow> rows;
  TNmbBlockRef ref{1, "Data", b};
  blob2->Check("T", std::span(&ref, 1), rows);
  EXPECT_TRUE(rows.empty());
}

// ---- damaged files ----------------------------------------------------------------

namespace {

struct DamageCase {
  const char* name;
  bool blob;
  int16_t version;
  std::function<void(std::vector<uint8_t>&)> damage;
  bool readFails;      // reading (and measuring) the value reports damage
  int64_t blobLength;  // CalcBlobLength when the size field is sound
  bool freeFails;      // freeing it on a fresh open reports damage
};

}  // namespace

TEST_F(BlockFileTest, DamagedChainsReportTheEngineCodeWithoutHanging) {
  // Each file holds one 3-block value at block 1 (1 -> 2 -> 3) and block 4 free.
  const int memoBs = 256, blobBs = 512;
  auto link = [](int bs, int32_t block, int32_t to) {
    return [=](std::vector<uint8_t>& f) { PutInt32(f, int64_t(block) * bs, to); };
  };
  auto noTerminator = [&](std::vector<uint8_t>& f, int32_t block) {
    std::memset(f.data() + block * memoBs + 4, 'x', 252);
  };
  std::vector<DamageCase> cases = {
      {"memo cycle without terminator", false, 6,
       [&](std::vector<uint8_t>& f) {
         link(memoBs, 3, 1)(f);
         noTerminator(f, 3);
       },
       true, 0, true},
      {"memo link past last block", false, 6, link(memoBs, 2, 9), true, 0, true},
      {"memo link to the header", false, 6, link(memoBs, 2, 0), true, 0, true},
      {"memo cycle before level 5", false, 4,
       [&](std::vector<uint8_t>& f) {
         link(memoBs, 3, 2)(f);
         noTerminator(f, 3);
       },
       true, 0, true},
      // The size ends the read before the bad link; freeing follows links.
      {"blob cycle after the last block", true, 6, link(blobBs, 3, 1), false, 1200, true},
      {"blob link past last block", true, 6, link(blobBs, 2, 77), true, 1200, true},
      {"blob size larger than the file holds", true, 6,
       [&](std::vector<uint8_t>& f) { PutInt32(f, blobBs + 4, 4 * 508); }, true, -113, false},
      {"blob negative size", true, 6, [&](std::vector<uint8_t>& f) { PutInt32(f, blobBs + 4, -5); }, true, -113, false},
      {"blob chain ends early", true, 6, link(blobBs, 2, -1), true, 1200, false},
      {"blob cycle inside the value, before level 5", true, 4,
       [&](std::vector<uint8_t>& f) {
         link(blobBs, 2, 1)(f);
         PutInt32(f, blobBs + 4, 3 * 508);  // needs 4 blocks: 1, 2, 1, 2
       },
       true, 3 * 508, true},
  };
  for (const DamageCase& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = k.blob ? "/d.nmbb" : "/d.nmbm";
    auto make = [&]() -> std::unique_ptr<TNmbBlockedBinaryFile> {
      if (k.blob) return std::make_unique<TNmbBlobFile>(Storage(name));
      return std::make_unique<TNmbMemoFile>(Storage(name));
    };
    {
      // A healthy file written through the engine, then damaged.
      auto f = make();
      f->SetBlockSize(blobBs);
      ASSERT_EQ(f->NewFile(), 0);
      std::string value = k.blob ? Pattern(1200, 3) : Text(600, 3);
      ASSERT_EQ(f->WriteString(0, value), 1);
      ASSERT_EQ(f->LastBlock(), 3);
      ASSERT_EQ(f->WriteString(0, "x"), 4);
      ASSERT_EQ(f->FreeBlocks(4), 0);
      ASSERT_EQ(f->Flush(), 0);
    }
    std::vector<uint8_t> bytes = File(name);
    k.damage(bytes);
    mem_.SetContents(name, bytes);
    const int code = k.blob ? -113 : -112;
    {
      auto f = make();
      f->SetVersion(k.version);
      ASSERT_EQ(f->Open(false, false), 0);
      ASSERT_FALSE(f->Damaged()) << "the header is sound";
      std::string s;
      EXPECT_EQ(f->ReadString(1, s), k.readFails ? code : 0);
      EXPECT_EQ(s.empty(), k.readFails);
      if (auto* memo = dynamic_cast<TNmbMemoFile*>(f.get())) {
        EXPECT_EQ(memo->CalcMemoLength(1), code);
      } else {
        EXPECT_EQ(static_cast<TNmbBlobFile*>(f.get())->CalcBlobLength(1), k.blobLength);
      }
      if (k.readFails) {
        // Every write fails before anything changes.
        EXPECT_TRUE(f->Damaged());
        EXPECT_EQ(f->FreeBlocks(1), code);
        EXPECT_EQ(f->WriteString(0, "new"), code);
        EXPECT_EQ(f->Flush(), 0);
        EXPECT_EQ(File(name), bytes);
      }
    }
    auto f = make();
    f->SetVersion(k.version);
    ASSERT_EQ(f->Open(false, false), 0);
    EXPECT_EQ(f->FreeBlocks(1), k.freeFails ? code : 0);
    EXPECT_EQ(f->Damaged(), k.freeFails);
    if (k.freeFails) {
      EXPECT_EQ(f->Flush(), 0);
      EXPECT_EQ(File(name), bytes);
    }
  }
}

TEST_F(BlockFileTest, CyclicFreeListFailsTheWriteAndKeepsTheOldValue) {
  for (bool blob : {false, true}) {
    SCOPED_TRACE(blob ? "blob" : "memo");
    const int bs = blob ? 512 : 256;
    const std::string name = blob ? "/c.nmbb" : "/c.nmbm";
    const std::string old = "old value";
    {
      std::unique_ptr<TNmbBlockedBinaryFile> f;
      if (blob)
        f = NewBlob(bs, name);
      else
        f = NewMemo(name);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(f->WriteString(0, "v"), i + 1);
      ASSERT_EQ(f->WriteString(0, old), 4);
      ASSERT_EQ(f->FreeBlocks(2), 0);
      ASSERT_EQ(f->FreeBlocks(1), 0);  // free list 1 -> 2 -> 5
      ASSERT_EQ(f->Flush(), 0);
    }
    std::vector<uint8_t> bytes = File(name);
    PutInt32(bytes, 2 * bs, 1);  // 1 -> 2 -> 1 -> ...
    mem_.SetContents(name, bytes);
    std::unique_ptr<TNmbBlockedBinaryFile> f;
    if (blob)
      f = std::make_unique<TNmbBlobFile>(Storage(name));
    else
      f = std::make_unique<TNmbMemoFile>(Storage(name));
    ASSERT_EQ(f->Open(false, false), 0);
    // Replacing the value at block 4 with a 4-block one meets a free block
    // twice: damage, and the old value stays where it was.
    std::string big = blob ? Pattern(1600, 4) : Text(800, 4);  // 4 blocks: 4, 1, 2, 1
    EXPECT_EQ(f->WriteString(4, big), blob ? -113 : -112);
    EXPECT_TRUE(f->Damaged());
    std::string s;
    EXPECT_EQ(f->ReadString(4, s), 0);
    EXPECT_EQ(s, old);
    EXPECT_EQ(f->NextBlock(), 1);
    EXPECT_EQ(f->LastBlock(), 4);
    EXPECT_EQ(f->Flush(), 0);
    EXPECT_EQ(File(name), bytes);
    // A 1-block value fits before the cycle closes, but the file is marked.
    EXPECT_EQ(f->WriteString(0, "x"), blob ? -113 : -112);
  }
}

TEST_F(BlockFileTest, HeaderOutOfRangeOpensDamaged) {
  struct Case {
    const char* name;
    int32_t next, last;
    int blocks;
    bool damaged;
  };
  const Case cases[] = {
      {"sound", 3, 2, 2, false},
      {"free list in the middle", 1, 2, 2, false},
      {"next block 0 would hand out the header", 0, 2, 2, true},
      {"negative next means empty", -7, 2, 2, false},
      {"last block negative", 1, -1, 2, true},
      {"last block beyond block numbers", 1, 0x10000000, 2, true},
      {"next block beyond the file", 40, 2, 2, true},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> f = RawFile(256, k.next, k.last, k.blocks);
    PutInt32(f, 256, 2);
    PutInt32(f, 512, -1);
    mem_.SetContents("/h.nmbm", f);
    auto memo = std::make_unique<TNmbMemoFile>(Storage("/h.nmbm"));
    ASSERT_EQ(memo->Open(false, false), 0) << k.name;
    EXPECT_EQ(memo->Damaged(), k.damaged) << k.name;
  }
  // A file too short for a header, and one that does not exist.
  mem_.SetContents("/short.nmbb", {1, 0, 0});
  auto blob = std::make_unique<TNmbBlobFile>(Storage("/short.nmbb"));
  EXPECT_EQ(blob->Open(false, false), 0);
  EXPECT_TRUE(blob->Damaged());
  EXPECT_EQ(blob->WriteString(0, "x"), -113);
  auto missing = std::make_unique<TNmbBlobFile>(Storage("/none.nmbb"));
  EXPECT_EQ(missing->Open(false, false), -111);
  auto missingMemo = std::make_unique<TNmbMemoFile>(Storage("/none.nmbm"));
  EXPECT_EQ(missingMemo->Open(false, false), -31);
  EXPECT_FALSE(missingMemo->IsOpen());
}

TEST_F(BlockFileTest, LastBlockBeyondTheFileBoundsWalksAndSizes) {
  // The header claims almost every block number; the file holds 31 blocks.
  // A cycle must end within the file's blocks, and a huge size must be damage
  // before anything is allocated for it.
  std::vector<uint8_t> m = RawFile(256, 2, kNmbBlkMaxBlockNo, 31);
  PutInt32(m, 2 * 256, 3);  // the free list starts inside the file
  for (int32_t b = 3; b <= 31; ++b) {
    PutInt32(m, b * 256, b == 31 ? 3 : b + 1);  // 3 -> ... -> 31 -> 3, no terminator
    std::memset(m.data() + b * 256 + 4, 'q', 252);
  }
  mem_.SetContents("/w.nmbm", m);
  auto memo = OpenMemo("/w.nmbm");
  ASSERT_FALSE(memo->Damaged());
  std::string s;
  EXPECT_EQ(memo->ReadString(3, s), -112);
  EXPECT_EQ(memo->CalcMemoLength(3), -112);

  std::vector<uint8_t> b = RawFile(512, 2, kNmbBlkMaxBlockNo, 15);
  PutInt32(b, 512, -1);
  PutInt32(b, 512 + 4, 0x7FFFFFFF);
  mem_.SetContents("/w.nmbb", b);
  auto blob = OpenBlob("/w.nmbb");
  ASSERT_FALSE(blob->Damaged());
  EXPECT_EQ(blob->ReadString(1, s), -113);
  EXPECT_EQ(blob->CalcBlobLength(1), -113);
  EXPECT_EQ(blob->ReadBlobType(1), -113);
}

TEST_F(BlockFileTest, RunningOutOfBlockNumbersFailsWithNothingWritten) {
  // A sparse host file whose last block is just below the highest block number:
  // 16-byte blocks keep it at 4 GB of holes.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nmb_blob_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "big.nmbb").string();
  {
    std::vector<uint8_t> hdr(16, 0);
    PutInt32(hdr, 0, kNmbBlkMaxBlockNo);
    PutInt32(hdr, 4, kNmbBlkMaxBlockNo - 1);
    PutInt32(hdr, 8, 16);
    FILE* fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fwrite(hdr.data(), 1, hdr.size(), fp);
    std::fclose(fp);
    std::filesystem::resize_file(path, int64_t(kNmbBlkMaxBlockNo) * 16);
  }
  TkxOSFileSystem os(dir.string());
  {
    auto c = std::make_unique<TNmbClientStorage>(pm_, nullptr, 1, &os);
    c->SetFileName(path);
    TNmbBlobFile blob(std::move(c));
    ASSERT_EQ(blob.Open(false, false), 0);
    ASSERT_FALSE(blob.Damaged());
    // 3 blocks needed, 1 left: refused before any block is written.
    EXPECT_EQ(blob.WriteString(0, std::string(30, 'x')), -156);
    EXPECT_EQ(blob.LastBlock(), kNmbBlkMaxBlockNo - 1);
    EXPECT_EQ(blob.NextBlock(), kNmbBlkMaxBlockNo);
    EXPECT_FALSE(blob.Damaged());
    // One block still fits, then nothing.
    EXPECT_EQ(blob.WriteString(0, "12345678"), kNmbBlkMaxBlockNo);
    EXPECT_EQ(blob.WriteString(0, "y"), -156);
    std::string s;
    EXPECT_EQ(blob.ReadString(kNmbBlkMaxBlockNo, s), 0);
    EXPECT_EQ(s, "12345678");
    // Too large for the 32-bit size field: refused without reading the data.
    EXPECT_EQ(blob.WriteData(0, s.data(), int64_t(1) << 32), -156);
    blob.Undo();
  }
  std::filesystem::remove_all(dir);
}

// ---- the storage check ------------------------------------------------------------

TEST_F(BlockFileTest, StorageCheckReportsEachFinding) {
  // Blob file, 512-byte blocks; the values as the records see them.
  //   block 1: 1-block value (record 1)
  //   blocks 2 -> 3: 2-block value (record 2)
  //   block 4: free, links to 5; block 5: free, links back to 4 (a cycle)
  //   block 6: 1-block value claimed by records 3 and 4 (used twice)
  //   block 7 -> 4: a value whose chain runs into the free list (record 5)
  //   block 8 -> 40: a link past the file (record 6)
  std::vector<uint8_t> f = RawFile(512, 4, 8, 15);
  auto value = [&](int32_t b, int32_t link, int32_t size) {
    PutInt32(f, b * 512, link);
    PutInt32(f, b * 512 + 4, size);
  };
  value(1, -1, 10);
  value(2, 3, 600);
  PutInt32(f, 3 * 512, -1);
  PutInt32(f, 4 * 512, 5);
  PutInt32(f, 5 * 512, 4);
  value(6, -1, 1);
  value(7, 4, 600);
  value(8, 40, 600);
  mem_.SetContents("/k.nmbb", f);
  auto blob = OpenBlob("/k.nmbb");
  ASSERT_FALSE(blob->Damaged());
  std::vector<TNmbBlockRef> refs = {{1, "Pic", 1}, {2, "Pic", 2}, {3, "Pic", 6},  {4, "Doc", 6}, {5, "Pic", 7},
                                    {6, "Pic", 8}, {7, "Pic", 0}, {8, "Pic", 99}, {9, "Pic", -3}};
  std::vector<TNmbBlockCheckRow> rows;
  EXPECT_EQ(blob->Check("Items", refs, rows), 0);
  std::vector<std::pair<int, std::string>> got;
  for (const auto& r : rows) {
    EXPECT_EQ(r.TableName, "Items");
    EXPECT_EQ(r.ObjectType, 4);
    EXPECT_EQ(r.ObjectName, "Blob");
    got.emplace_back(r.Severity, r.Description);
  }
  std::vector<std::pair<int, std::string>> want = {
      {1, "Freelist contains cycles"},
      {2, "Record 4, field Doc - Block is used twice."},
      {2, "Record 5, field Pic - Chain contains unused block."},
      {2, "Record 6, field Pic - Invalid block in chain."},
      {2, "Record 8, field Pic - Points to non-existing block."},
      {2, "Record 9, field Pic - Points to non-existing block."},
  };
  EXPECT_EQ(got, want);
}

TEST_F(BlockFileTest, StorageCheckOfMemoFilesAndOfDamagedOrShortFiles) {
  // Memo: record 1 is sound (1 -> 2), record 2's chain has no terminator and
  // runs into record 1's block.
  std::vector<uint8_t> f = RawFile(256, 5, 4, 4);
  PutInt32(f, 1 * 256, 2);
  std::memset(f.data() + 256 + 4, 'a', 252);
  PutInt32(f, 2 * 256, -1);
  PutInt32(f, 3 * 256, 2);
  std::memset(f.data() + 3 * 256 + 4, 'b', 252);
  PutInt32(f, 4 * 256, -1);
  mem_.SetContents("/k.nmbm", f);
  {
    auto memo = OpenMemo("/k.nmbm");
    std::vector<TNmbBlockRef> refs = {{1, "Notes", 1}, {2, "Notes", 3}};
    std::vector<TNmbBlockCheckRow> rows;
    memo->Check("T", refs, rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ObjectName, "Memo");
    EXPECT_EQ(rows[0].Description, "Record 2, field Notes - Block is used twice.");
    // Block 4, past the break, is no value's and not free.
    EXPECT_EQ(rows[1].Severity, 1);
    EXPECT_EQ(rows[1].Description, "Unused block not in freelist");
    // The block list the check works from.
    std::vector<TNmbBlockInfo> list;
    int32_t count = 0, firstFree = 0;
    ASSERT_EQ(memo->CreateBlockList(list, count, firstFree), 0);
    EXPECT_EQ(count, 4);  // the file's tile holds 31 blocks, but only 4 exist
    EXPECT_EQ(firstFree, 5);
    EXPECT_EQ(list[1].Link, 2);
    EXPECT_FALSE(list[1].HasTerminator);
    EXPECT_TRUE(list[2].HasTerminator);
  }
  // A file marked damaged gives one row and nothing else.
  f = RawFile(256, 0, 4, 4);
  mem_.SetContents("/k.nmbm", f);
  {
    auto memo = OpenMemo("/k.nmbm");
    std::vector<TNmbBlockCheckRow> rows;
    TNmbBlockRef ref{1, "Notes", 1};
    memo->Check("T", std::span(&ref, 1), rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Severity, 2);
    EXPECT_EQ(rows[0].Description, "Storage file is corrupt");
  }
  // Fewer blocks in the file than the header's last block (the free list
  // starts inside the file, so the file opens).
  f = RawFile(512, 3, 20, 15);
  PutInt32(f, 3 * 512, 21);
  mem_.SetContents("/k.nmbb", f);
  {
    auto blob = OpenBlob("/k.nmbb");
    ASSERT_FALSE(blob->Damaged());
    std::vector<TNmbBlockCheckRow> rows;
    blob->Check("T", {}, rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Severity, 1);
    EXPECT_EQ(rows[0].Description, "Wrong block count");
    // No value names blocks 1, 2 and 4 to 15, and only block 3 is free.
    EXPECT_EQ(rows[1].Severity, 1);
    EXPECT_EQ(rows[1].Description, "Unused block not in freelist");
    // Reading a block the file does not hold is damage, not a crash.
    std::string s;
    EXPECT_EQ(blob->ReadString(18, s), -113);
  }
}

// ---- lifecycle, encryption, copying, older levels -------------------------------

TEST_F(BlockFileTest, EncipheredBlocksHeaderStaysPlain) {
  auto cipher = std::make_shared<XorCipher>();
  auto blob = std::make_unique<TNmbBlobFile>(Storage("/e.nmbb"));
  blob->SetEncryption(cipher);
  blob->SetBlockSize(512);
  ASSERT_EQ(blob->NewFile(), 0);
  std::string data = Pattern(1500, 9);
  int32_t b = blob->WriteString(0, data);
  ASSERT_EQ(b, 1);
  ASSERT_EQ(blob->Flush(), 0);
  std::vector<uint8_t> f = File("/e.nmbb");
  EXPECT_EQ(Int32At(f, 0), 4);  // header in plain
  EXPECT_EQ(Int32At(f, 4), 3);
  EXPECT_EQ(Int32At(f, 8), 512);
  std::vector<uint8_t> block(f.begin() + 512, f.begin() + 1024);
  EXPECT_NE(Int32At(block, 4), 1500);
  cipher->DecryptBlock(block.data(), block.size());
  EXPECT_EQ(Int32At(block, 0), 2);
  EXPECT_EQ(Int32At(block, 4), 1500);
  std::string s;
  EXPECT_EQ(blob->ReadString(b, s), 0);
  EXPECT_EQ(s, data);
  // Freeing rewrites one enciphered block; the value after reuse reads back.
  EXPECT_EQ(blob->WriteString(b, data.substr(0, 700)), 1);
  EXPECT_EQ(blob->ReadString(1, s), 0);
  EXPECT_EQ(s, data.substr(0, 700));
  ASSERT_EQ(blob->Flush(), 0);
  blob.reset();
  auto again = std::make_unique<TNmbBlobFile>(Storage("/e.nmbb"));
  again->SetEncryption(cipher);
  ASSERT_EQ(again->Open(false, false), 0);
  EXPECT_EQ(again->ReadString(1, s), 0);
  EXPECT_EQ(s, data.substr(0, 700));
}

TEST_F(BlockFileTest, UndoUpdateAndEmpty) {
  auto memo = NewMemo();
  int32_t kept = memo->WriteString(0, "kept");
  ASSERT_EQ(memo->Flush(), 0);
  int32_t dropped = memo->WriteString(0, Text(900, 5));
  EXPECT_EQ(memo->LastBlock(), 5);
  ASSERT_EQ(memo->Undo(), 0);
  EXPECT_EQ(memo->LastBlock(), 1);
  EXPECT_EQ(memo->NextBlock(), 2);
  std::string s;
  EXPECT_EQ(memo->ReadString(dropped, s), -112);  // block 2 no longer exists
  EXPECT_TRUE(memo->Damaged());
  memo->Close();
  memo = OpenMemo();
  EXPECT_EQ(memo->ReadString(kept, s), 0);
  EXPECT_EQ(s, "kept");

  // Another client changes the file; Update re-reads the header.
  {
    auto other = OpenMemo();
    EXPECT_EQ(other->WriteString(0, "other"), 2);
    ASSERT_EQ(other->Flush(), 0);
  }
  ASSERT_EQ(memo->Update(), 0);
  EXPECT_EQ(memo->LastBlock(), 2);
  EXPECT_EQ(memo->ReadString(2, s), 0);
  EXPECT_EQ(s, "other");

  ASSERT_EQ(memo->Empty(), 0);
  ASSERT_EQ(memo->Flush(), 0);
  EXPECT_EQ(memo->LastBlock(), 0);
  EXPECT_EQ(memo->NextBlock(), 1);
  std::vector<uint8_t> f = File("/t.nmbm");
  EXPECT_EQ(f.size(), 8192u);  // one block, in whole tiles
  EXPECT_EQ(Int32At(f, 0), 1);
  EXPECT_EQ(Int32At(f, 4), 0);
  EXPECT_EQ(memo->ReadString(1, s), -112);
  memo->Close();
  memo = OpenMemo();
  EXPECT_EQ(memo->WriteString(0, "again"), 1);
}

TEST_F(BlockFileTest, CopyFromAndAssign) {
  auto memo = NewMemo("/a.nmbm"), memo2 = NewMemo("/b.nmbm");
  auto blob = NewBlob(1024, "/a.nmbb"), blob2 = NewBlob(512, "/b.nmbb");
  int32_t m = memo->WriteString(0, "line 1\r\nline 2");
  int32_t b = blob->WriteString(0, Pattern(3000, 11));
  ASSERT_EQ(memo2->WriteString(0, "first"), 1);
  int32_t m2 = memo2->CopyFrom(*memo, m);
  int32_t b2 = blob2->CopyFrom(*blob, b);
  EXPECT_EQ(m2, 2);
  EXPECT_EQ(b2, 1);
  std::string s;
  EXPECT_EQ(memo2->ReadString(m2, s), 0);
  EXPECT_EQ(s, "line 1\r\nline 2");
  EXPECT_EQ(blob2->ReadString(b2, s), 0);
  EXPECT_EQ(s, Pattern(3000, 11));
  EXPECT_EQ(blob2->CopyFrom(*blob, 0), 0);
  // A failing source leaves the target unchanged.
  EXPECT_EQ(blob2->CopyFrom(*blob, 77), -113);
  EXPECT_EQ(blob2->LastBlock(), 6);

  auto fresh = std::make_unique<TNmbBlobFile>(Storage("/c.nmbb"));
  auto cipher = std::make_shared<XorCipher>();
  blob->SetEncryption(cipher);
  fresh->Assign(*blob);
  EXPECT_EQ(fresh->BlockSize(), 1024);
  EXPECT_EQ(fresh->Encryption(), cipher);
  EXPECT_TRUE(fresh->Damaged());  // blob was marked by the bad block above
}

TEST_F(BlockFileTest, BelowLevel5ChainEndsComeFromTheContents) {
  // Older files: the last block's link is not an end mark.
  for (bool blob : {false, true}) {
    SCOPED_TRACE(blob ? "blob" : "memo");
    const int bs = blob ? 512 : 256;
    const std::string name = blob ? "/o.nmbb" : "/o.nmbm";
    std::vector<uint8_t> f = RawFile(bs, 5, 4, 4);
    // Value at 1 -> 2; block 2's link is stale (3), block 3 and 4 are another value.
    PutInt32(f, 1 * bs, 2);
    PutInt32(f, 2 * bs, 3);
    PutInt32(f, 3 * bs, -1);
    if (blob) {
      PutInt32(f, bs + 4, 600);
      PutInt32(f, 3 * bs + 4, 5);
    } else {
      std::memset(f.data() + bs + 4, 'a', 252);
      f[2 * bs + 4] = 'b';
      f[3 * bs + 4] = 'c';
    }
    mem_.SetContents(name, f);
    std::unique_ptr<TNmbBlockedBinaryFile> file;
    if (blob)
      file = std::make_unique<TNmbBlobFile>(Storage(name));
    else
      file = std::make_unique<TNmbMemoFile>(Storage(name));
    file->SetVersion(4);
    ASSERT_EQ(file->Open(false, false), 0);
    ASSERT_EQ(file->FreeBlocks(1), 0);
    EXPECT_EQ(file->NextBlock(), 1);
    ASSERT_EQ(file->Flush(), 0);
    std::vector<uint8_t> after = File(name);
    EXPECT_EQ(Int32At(after, 2 * bs), 5);   // block 2 ended the chain: now links to the former head
    EXPECT_EQ(Int32At(after, 3 * bs), -1);  // the other value is untouched
    std::string s;
    EXPECT_EQ(file->ReadString(3, s), 0);
    EXPECT_EQ(s.size(), blob ? 5u : 1u);
  }
}

TEST_F(BlockFileTest, IoFailuresAreReadAndWriteErrorsNotDamage) {
  auto blob = NewBlob(512);
  // The filler puts the value beyond tile 0, which the header keeps cached.
  ASSERT_EQ(blob->WriteString(0, Pattern(10000, 13)), 1);
  int32_t b = blob->WriteString(0, Pattern(5000, 12));
  ASSERT_GT(b, 16);
  ASSERT_EQ(blob->Flush(), 0);
  ASSERT_EQ(blob->Update(), 0);  // nothing cached but the header
  mem_.SetReadFault(true);
  std::string s;
  EXPECT_EQ(blob->ReadString(b, s), -2);
  EXPECT_FALSE(blob->Damaged());
  mem_.SetReadFault(false);
  EXPECT_EQ(blob->ReadString(b, s), 0);
  EXPECT_EQ(s, Pattern(5000, 12));
  int32_t more = blob->WriteString(0, "more");
  ASSERT_GT(more, b);
  mem_.InjectWriteFault(mfFailWrite);
  EXPECT_EQ(blob->Flush(), -3);
  EXPECT_FALSE(blob->Damaged());
  EXPECT_EQ(blob->Flush(), 0);  // unwritten tiles stay modified for a retry
  // A read-only open refuses writes.
  blob.reset();
  auto ro = std::make_unique<TNmbBlobFile>(Storage("/t.nmbb"));
  ASSERT_EQ(ro->Open(true, false), 0);
  EXPECT_EQ(ro->WriteString(0, "x"), -3);
  EXPECT_EQ(ro->ReadString(more, s), 0);
  EXPECT_EQ(s, "more");
}
