// Time and peak memory of the archive check and of the install, for the limits' worst case
// (10 MiB holding 30 entries, about 100 MiB unpacked) and for a typical skin (10 MiB of textures
// that barely compress), beside unzip -tq plus unzip -q of the same archive as the reference; and
// how soon an archive of nine honest 1 GiB entries is refused.
//
// Each measured run happens in a child process, so its peak resident size (wait4's ru_maxrss)
// belongs to that run alone. Usage: bench_store [runs], default 5; prints medians.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>
#include <zlib.h>

#include "store/archive_check.hpp"
#include "store/skin_store.hpp"
#include "store/zip_maker.hpp"

namespace fs = std::filesystem;
using namespace tarvel;

namespace {

struct Sample {
  double seconds;
  long peak_kib;
};

// Runs `work` in a child with standard output silenced; returns its wall time and peak memory.
Sample in_child(const std::function<int()>& work) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(99);
    _exit(work());
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "measured run failed (status %d)\n", status);
    std::exit(1);
  }
  return {secs, usage.ru_maxrss};
}

Sample median(std::vector<Sample> s) {
  std::sort(s.begin(), s.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
  Sample m = s[s.size() / 2];
  long peak = 0;
  for (auto& x : s) peak = std::max(peak, x.peak_kib);
  m.peak_kib = peak;
  return m;
}

std::string read_all(const fs::path& p) {
  std::string out(fs::file_size(p), '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

void write_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& files) {
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const auto& [name, data] : files) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    const auto idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
}

// Text-like data: words drawn from a small dictionary, so deflate packs it about 10 to 1.
std::string compressible(std::mt19937_64& rng, std::size_t size) {
  std::vector<std::string> words(58);
  for (auto& w : words) {
    w.resize(16);
    for (auto& c : w) c = static_cast<char>('a' + rng() % 26);
  }
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) out += words[rng() % words.size()];
  out.resize(size);
  return out;
}

// Texture-like data: random bytes with a little structure, which deflate barely shrinks.
std::string textures(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = (i % 16 == 0) ? '\0' : static_cast<char>(rng());
  return out;
}

struct Archive {
  std::string label;
  fs::path file;
};

// Nine entries that each honestly hold 1 GiB of zeros, deflated to about 1 MiB apiece (9.4 MB in
// all): every declared size is true, so only the size limits can refuse it. The deflate stream is
// one fully flushed piece for 1 MiB of zeros repeated, then an empty final block, so making it
// takes no 9 GiB of compression.
void write_gigabyte_entries(const fs::path& out_file) {
  constexpr std::uint32_t piece = 1 << 20;
  constexpr std::uint32_t pieces = 1024;
  const std::string zeros(piece, '\0');
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string chunk(deflateBound(&z, piece) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = piece;
  z.next_out = reinterpret_cast<Bytef*>(chunk.data());
  z.avail_out = static_cast<uInt>(chunk.size());
  if (deflate(&z, Z_FULL_FLUSH) != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate");
  chunk.resize(chunk.size() - z.avail_out);
  deflateEnd(&z);
  std::string data;
  data.reserve(chunk.size() * pieces + 5);
  for (std::uint32_t i = 0; i < pieces; ++i) data += chunk;
  data += std::string("\x01\x00\x00\xff\xff", 5);  // empty stored block, final
  const uLong piece_crc =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()), piece);
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint32_t i = 0; i < pieces; ++i) crc = crc32_combine(crc, piece_crc, piece);
  const std::uint32_t size = piece * pieces;

  // Each entry stores the stream as made, under the deflate method, with the true size and CRC.
  std::vector<test::ZipItem> entries;
  for (int i = 0; i < 9; ++i)
    entries.push_back({.name = "Skin/layer" + std::to_string(i) + ".dds",
                       .data = data,
                       .method = 8,
                       .declared_size = size,
                       .crc = static_cast<std::uint32_t>(crc)});
  const std::string zip = test::make_zip(entries);
  std::ofstream(out_file, std::ios::binary)
      .write(zip.data(), static_cast<std::streamsize>(zip.size()));
}

void make_archives(const fs::path& worst_file, const fs::path& skin_file) {
  std::mt19937_64 rng(7);
  // Worst case of the limits: 30 entries, 100 MiB declared, at most 10 MiB packed.
  std::vector<std::pair<std::string, std::string>> worst;
  const std::size_t each = MAX_UNCOMPRESSED_SIZE / MAX_FILES;
  for (std::size_t i = 0; i < MAX_FILES; ++i)
    worst.emplace_back("Skin/layer" + std::to_string(i) + ".dds", compressible(rng, each));
  write_zip(worst_file, worst);
  worst.clear();

  // A typical skin: a few large textures, a preview and a small ini.
  std::vector<std::pair<std::string, std::string>> skin = {
      {"Skin/livery.dds", textures(rng, 4'400'000)},
      {"Skin/decals.dds", textures(rng, 3'000'000)},
      {"Skin/metal_detail.dds", textures(rng, 1'400'000)},
      {"Skin/rims.dds", textures(rng, 1'100'000)},
      {"Skin/preview.jpg", textures(rng, 300'000)},
      {"Skin/ui_skin.json", "{\"skinname\": \"Bench\"}"},
      {"Skin/ext_config.ini", compressible(rng, 2'000)},
  };
  write_zip(skin_file, skin);
  skin.clear();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir =
      fs::temp_directory_path() / ("tarvel-bench-store-" + std::to_string(getpid()));
  fs::create_directories(dir);

  const Archive worst_zip{"30 entries, 100 MiB unpacked", dir / "worst.zip"};
  const Archive skin_zip{"typical skin, textures", dir / "skin.zip"};
  // Made in a child, so this process stays small and every measured child starts from the same
  // small footprint.
  in_child([&] {
    make_archives(worst_zip.file, skin_zip.file);
    return 0;
  });

  std::printf("runs per figure: %d (median time, highest peak resident size)\n\n", runs);
  std::printf("%-30s %10s %10s | %-22s %9s %10s\n", "archive", "packed MiB", "", "operation",
              "time s", "peak MiB");
  for (const Archive& a : {worst_zip, skin_zip}) {
    const auto packed = fs::file_size(a.file);
    if (packed > MAX_ZIP_SIZE) {
      std::fprintf(stderr, "%s is over the archive limit (%ju bytes)\n", a.label.c_str(),
                   static_cast<uintmax_t>(packed));
      return 1;
    }
    auto measure = [&](const char* what, const std::function<int()>& work) {
      std::vector<Sample> samples;
      for (int i = 0; i < runs; ++i) samples.push_back(in_child(work));
      const Sample m = median(samples);
      std::printf("%-30s %10.2f %10s | %-22s %9.3f %10.1f\n", a.label.c_str(), packed / 1048576.0,
                  "", what, m.seconds, m.peak_kib / 1024.0);
      return m;
    };
    const fs::path file = a.file;
    const fs::path root = dir / "root";
    const fs::path out = dir / "unzipped";

    measure("nothing (baseline)", [&] { return 0; });
    measure("load only", [&] { return read_all(file).empty() ? 1 : 0; });
    const Sample check = measure("validate_zip_bytes", [&] {
      const std::string raw = read_all(file);
      return validate_zip_bytes(raw) ? 0 : 1;
    });
    const Sample install = measure("handle_zip_bytes", [&] {
      fs::remove_all(root);
      const std::string raw = read_all(file);
      return handle_zip_bytes("car", "Bench.zip", raw, "hash", "76561198000000001", root) ? 0 : 1;
    });
    const Sample test_ref = measure("unzip -tq", [&] {
      return std::system(("unzip -tq '" + file.string() + "' >/dev/null").c_str()) == 0 ? 0 : 1;
    });
    const Sample unzip_ref = measure("unzip -q", [&] {
      fs::remove_all(out);
      fs::create_directories(out);
      return std::system(("unzip -q '" + file.string() + "' -d '" + out.string() + "'").c_str()) ==
                     0
                 ? 0
                 : 1;
    });
    std::printf("%-30s %10s %10s | %-22s %9.2f\n", a.label.c_str(), "", "",
                "install / (unzip -tq + -q)",
                install.seconds / (test_ref.seconds + unzip_ref.seconds));
    std::printf("%-30s %10s %10s | %-22s %9.2f\n\n", a.label.c_str(), "", "", "check / unzip -tq",
                check.seconds / test_ref.seconds);
  }
  // Refused by its declared sizes: what matters is how soon.
  const Archive huge_zip{"9 entries, 1 GiB each", dir / "huge.zip"};
  write_gigabyte_entries(huge_zip.file);
  const auto packed = fs::file_size(huge_zip.file);
  for (const char* what : {"validate_zip_bytes", "handle_zip_bytes"}) {
    const bool install = std::string_view(what) == "handle_zip_bytes";
    std::vector<Sample> samples;
    for (int i = 0; i < runs; ++i)
      samples.push_back(in_child([&] {
        const std::string raw = read_all(huge_zip.file);
        if (install)
          return handle_zip_bytes("car", "Huge.zip", raw, "hash", "76561198000000001", dir / "root")
                     ? 1
                     : 0;
        return validate_zip_bytes(raw) ? 1 : 0;
      }));
    const Sample m = median(samples);
    std::printf("%-30s %10.2f %10s | %-22s %9.3f %10.1f\n", huge_zip.label.c_str(),
                packed / 1048576.0, "", (std::string(what) + " (refusal)").c_str(), m.seconds,
                m.peak_kib / 1024.0);
  }
  fs::remove_all(dir);
  return 0;
}
