// Cost of one support-log entry (RSA-OAEP encryption plus open/append/close) and of one
// plugin-script signature check (key parse, two reads, ECDSA verify) by script size.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/text.hpp"
#include "support/security.hpp"
#include "support/support_log.hpp"

namespace fs = std::filesystem;
using namespace tarvel;

namespace {

// Returns the raw bytes the command prints. Each block is appended by its byte count, so binary
// DER keys and signatures that contain zero bytes arrive whole. If popen fails the result is an
// empty string.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

// Holds the temporary folder and two fresh key pairs shared by the benchmarks. The private PEM
// files stay in the folder, where plugin() signs with sig.pem; the public halves go into the
// settings as base64 of their DER form.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("tarvel-bench-" + std::to_string(getpid()));
  Fixture() {
    fs::create_directories(dir);
    const std::string d = dir.string();
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
        "/log.pem 2>/dev/null");
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d +
        "/sig.pem 2>/dev/null");
    Settings s = default_settings();
    s.log_dir = dir / "logs";
    s.log_public_key =
        base64_encode(run("openssl pkey -in " + d + "/log.pem -pubout -outform DER"));
    s.signature_public_key =
        base64_encode(run("openssl pkey -in " + d + "/sig.pem -pubout -outform DER"));
    // Both init calls come last because they read the settings filled in above.
    init_support_log(s);
    init_security(s);
  }
  ~Fixture() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Makes one signed folder per script size, such as plugin65536 for 64 KiB, and reuses it when
  // the same size is asked for again.
  fs::path plugin(std::size_t bytes) {
    const fs::path folder = dir / ("plugin" + std::to_string(bytes));
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      // The temporary stream closes at the end of this statement, so the whole script is on disk
      // before openssl signs it.
      std::ofstream(folder / "TarvelPlugin.lua", std::ios::binary) << std::string(bytes, 'x');
      const std::string f = (folder / "TarvelPlugin.lua").string();
      std::ofstream(folder / "TarvelPlugin.lua.sig")
          << base64_encode(run("openssl dgst -sha256 -sign " + dir.string() + "/sig.pem " + f));
    }
    return folder;
  }
};

// Built on the first call, so key generation runs once, outside the timed loops, and the folder is
// removed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_support_log_entry(benchmark::State& state) {
  fixture();
  const std::string message(100, 'm');
  for (auto _ : state) support_log(message);
}
BENCHMARK(BM_support_log_entry);

void BM_encrypt_log_line(benchmark::State& state) {
  fixture();
  const std::string line(123, 'm');
  for (auto _ : state) benchmark::DoNotOptimize(encrypt_log_line(line));
}
BENCHMARK(BM_encrypt_log_line);

void BM_verify_plugin_script(benchmark::State& state) {
  const fs::path folder = fixture().plugin(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!verify_panel_lua_signature(folder)) state.SkipWithError("signature did not verify");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_verify_plugin_script)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
