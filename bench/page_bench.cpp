// Page manager and compound file throughput, as ratios against plain memory
// copies and plain pread of the same bytes.
//
//   warm cache: reading / writing 4096-byte pages of an 8 MB storage whose
//               tiles are all cached, against memcpy of the same bytes;
//   cold read:  reading a 100 MB stored file of a compound file sequentially
//               after evicting the host file from the system's cache, against
//               pread of a plain 100 MB file evicted the same way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "NmbPageMan.h"
#include "kxCompoundFile.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kWarmBytes = 8 << 20;
constexpr int kPage = 4096;
constexpr int64_t kColdBytes = 100 << 20;

fs::path Dir() {
  static fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("nmb_page_bench_" + std::to_string(::getpid()));
    fs::create_directories(p);
    // The cold-read files are 200 MB together: remove them when the run ends.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("nmb_page_bench_" + std::to_string(::getpid())), ec);
    });
    return p;
  }();
  return d;
}

void Evict(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

struct TWarm {
  TkxOSFileSystem os{Dir().string()};
  std::unique_ptr<TNmbClientStorage> client;
  TWarm() {
    TNmbPageManager::Instance().RegisterClient(1, 65536);
    client = std::make_unique<TNmbClientStorage>(TNmbPageManager::Instance(), nullptr, 1, &os);
    client->SetFileName("warm.nmbt");
    client->SetPageSize(kPage);
    client->NewStorage();
    for (int64_t p = 0; p < kWarmBytes / kPage; ++p) client->NewPage(p)->WriteInt32(0, static_cast<int32_t>(p));
    client->Flush();
  }
};

TWarm& Warm() {
  static TWarm w;
  return w;
}

void BM_WarmPageRead(benchmark::State& state) {
  TNmbClientStorage& c = *Warm().client;
  auto site = c.CreatePageSite();
  std::vector<uint8_t> out(kPage);
  for (auto _ : state) {
    for (int64_t p = 0; p < kWarmBytes / kPage; ++p) {
      site->LoadPage(p);
      site->CopyTo(0, out.data(), kPage);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kWarmBytes);
}
BENCHMARK(BM_WarmPageRead);

void BM_WarmPageWrite(benchmark::State& state) {
  TNmbClientStorage& c = *Warm().client;
  auto site = c.CreatePageSite();
  std::vector<uint8_t> in(kPage, 7);
  for (auto _ : state) {
    for (int64_t p = 0; p < kWarmBytes / kPage; ++p) {
      site->LoadPage(p);
      site->CopyFrom(in.data(), kPage, 0);
    }
  }
  site->UnloadPage();
  c.Undo();
  state.SetBytesProcessed(state.iterations() * kWarmBytes);
}
BENCHMARK(BM_WarmPageWrite);

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(kWarmBytes, 1), out(kPage);
  for (auto _ : state) {
    for (int64_t off = 0; off < kWarmBytes; off += kPage) std::memcpy(out.data(), src.data() + off, kPage);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kWarmBytes);
}
BENCHMARK(BM_Memcpy);

struct TCold {
  std::string plain = (Dir() / "plain.bin").string();
  std::string compound = (Dir() / "cold.nmbd").string();
  TCold() {
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    int fd = ::open(plain.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    for (int64_t off = 0; off < kColdBytes; off += chunk.size())
      if (::pwrite(fd, chunk.data(), chunk.size(), off) < 0) break;
    ::close(fd);
    TkxCompoundFileIntf::NewFile(compound);
    TkxCompoundFileIntf cf;
    cf.Open(compound, false, true);
    TkxHandle h = cf.CreateFile("/big.nmbt");
    for (int64_t off = 0; off < kColdBytes; off += chunk.size())
      cf.FileWrite(h, chunk.data(), static_cast<int64_t>(chunk.size()), off);
    cf.CloseFile(h);
    cf.Close();
    // Write both files back now: otherwise the writeback of the file measured
    // second runs while the first one is being read.
    Evict(plain);
    Evict(compound);
  }
};

TCold& Cold() {
  static TCold c;
  return c;
}

void BM_ColdCompoundRead(benchmark::State& state) {
  TCold& c = Cold();
  std::vector<uint8_t> buf(1 << 16);
  for (auto _ : state) {
    state.PauseTiming();
    Evict(c.compound);
    state.ResumeTiming();
    TkxCompoundFileIntf cf;
    cf.Open(c.compound, true, false);
    TkxHandle h = cf.OpenFile("/big.nmbt", kxOpenRead);
    for (int64_t off = 0; off < kColdBytes; off += buf.size())
      cf.FileRead(h, buf.data(), static_cast<int64_t>(buf.size()), off);
    cf.CloseFile(h);
    cf.Close();
  }
  state.SetBytesProcessed(state.iterations() * kColdBytes);
}
BENCHMARK(BM_ColdCompoundRead)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ColdPread(benchmark::State& state) {
  TCold& c = Cold();
  std::vector<uint8_t> buf(1 << 16);
  for (auto _ : state) {
    state.PauseTiming();
    Evict(c.plain);
    state.ResumeTiming();
    int fd = ::open(c.plain.c_str(), O_RDONLY);
    for (int64_t off = 0; off < kColdBytes; off += buf.size())
      benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), off));
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kColdBytes);
}
BENCHMARK(BM_ColdPread)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
