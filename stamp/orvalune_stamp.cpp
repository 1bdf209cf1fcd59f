// orvalune-stamp: makes installer bundles for servers (one, or a batch from a CSV file),
// as folders or as downloadable zips, or reads a bundle's name back. `--help` has the
// whole usage.
//
// Bad input: a one-line message on standard error, exit status 2, nothing written.
// A write failure: a message, exit status 1, and everything the run wrote removed.
//
// The tool describes the installer without carrying it: it uses common/ (the bundle
// name's rules), platform/, archive/ (the ZIP layout), the version header of installer/
// and the other stamp/ units; it links none of the installer's code, nor the client
// archive the installer carries.
#include <signal.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/AddressCodec.h"
#include "common/Utf8.h"
#include "common/BundleNames.h"
#include "common/ClientLaunch.h"
#include "installer/Version.h"
#include "platform/HomeDirectory.h"
#include "stamp/batch.h"
#include "stamp/options.h"
#include "stamp/writer.h"
#include "stamp/zip.h"

namespace {

using namespace varnesk::stamp;

constexpr int kWriteFailed = 1;
constexpr int kUsageError = 2;
const char kManifest[] = "manifest.csv";

// The signal that asked the run to stop (Ctrl-C, a closed terminal, kill), or 0. The
// run then starts no further bundle and removes what it wrote, as after a failure.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// Every message goes to standard error through here; text that came from the batch file
// or the command line is shown with its control characters escaped.
void Say(const std::string& message) { std::cerr << "orvalune-stamp: " << Printable(message) << "\n"; }

std::string StoppedBy() { return std::string("stopped: ") + ::strsignal(g_stopSignal); }

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = [](int signal) { g_stopSignal = signal; };
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// The command line the installer would start the client with, for the current user:
// the client in the bundle on the Desktop, with the installer's own arguments.
std::string CommandLine(std::uint32_t ip, std::uint16_t port, std::uint32_t id, bool sFlag) {
  std::string home;
  std::string line = "\"";
  if (platform::FindHomeDirectory(home)) {
    line += home + varnesk::kDesktopBelowHome + "/" + varnesk::kClientBundleName + varnesk::kExecutableFolder +
            varnesk::kClientExeName;
  }
  line += "\"";
  for (const std::string& arg : varnesk::ClientArguments(ip, port, id, sFlag)) line += " " + arg;
  return line;
}

// A zip (however a browser renamed it) is read for the bundle folder inside; anything
// else is taken as a bundle name or a path into a bundle.
int Decode(const std::string& nameOrPath) {
  std::string subject = nameOrPath;
  std::error_code ec;
  if (fs::is_regular_file(nameOrPath, ec) && LooksLikeZip(nameOrPath)) {
    std::vector<varnesk::zip::CentralEntry> entries;
    try {
      entries = ReadZipEntries(nameOrPath);
    } catch (const std::runtime_error& e) {
      throw UsageError{e.what()};
    }
    std::string error;
    if (!BundleFolderInZip(entries, subject, error)) throw UsageError{nameOrPath + ": " + error};
    std::cout << "bundle  " << Printable(subject) << "\n";
  }
  const std::string bundle = varnesk::InstallerBundlePath(subject);
  std::uint32_t ip = 0, ip2 = 0, id = 0;
  std::uint16_t port = 0;
  bool lFlag = false, sFlag = false;
  if (varnesk::GetIpPortFromString(bundle, ip, ip2, port, id, lFlag, sFlag) != varnesk::kStatusOk) {
    std::string upper;
    varnesk::utf8::ToUpper(bundle, upper);
    const std::size_t v = upper.rfind("_V");
    const bool hasVersion = v != std::string::npos && v + 2 < upper.size() &&
                            std::isdigit(static_cast<unsigned char>(upper[v + 2]));
    std::cout << Printable(bundle) << ": carries no valid address: "
              << (hasVersion ? "a field after the last \"_V\" is cut short or given twice"
                             : "no \"_V\" followed by a version number")
              << "\nThe installer would start the client without address options.\n";
    return 1;
  }
  port = PortAsUsed(ip, ip2, port);
  using varnesk::utf8::Uint32ToIpv4String;
  std::cout << "ip      " << (ip ? Uint32ToIpv4String(ip) : "none") << "\n"
            << "ip2     " << (ip2 ? Uint32ToIpv4String(ip2) : "none") << "\n"
            << "port    " << port << "\n"
            << "id      " << id << "\n"
            << "sflag   " << (sFlag ? "yes (discovery service)" : "no") << "\n"
            << "lflag   " << (lFlag ? "yes" : "no") << "\n"
            << "command " << Printable(CommandLine(ip, port, id, sFlag)) << "\n";
  return 0;
}

// The message for a failed write into `out`: the folder as the user gave it and the
// reason in words, never a work folder inside it. When the output folder's file system
// is full, that is the message, whatever the failed call said: a stream says only
// "Input/output error", and zip gives exit status 14 for any write error. Space that
// the failed write held may be free again by now (zip deletes its unfinished file), so
// a file system is also full when it has no room left for `bytes`, what was being
// written. zip's own messages are passed on.
std::string WriteFailure(const std::exception& e, const std::string& out, std::uintmax_t bytes,
                         const std::string& doing = "cannot write into ") {
  const auto* error = dynamic_cast<const std::system_error*>(&e);
  if ((error != nullptr && error->code() == std::errc::no_space_on_device) || LacksRoom(out, bytes)) {
    return "no space left on the device holding " + out;
  }
  if (error != nullptr) return doing + out + ": " + error->code().message();
  return e.what();
}

// One result of the run: a bundle folder or its zip in the output folder.
struct Job {
  BatchLine source;
  std::string file;   // name in the output folder
  std::string where;  // "FILE:LINE: " for batch lines, for messages
};

// Everything a run needs once it is checked.
struct Plan {
  std::vector<Job> jobs;
  std::string zipProgram;
  std::int64_t entryTime = 0;
  std::vector<std::string> extraColumns;  // the batch file's own columns
  CsvDialect dialect;                     // the batch file's, for manifest.csv
  std::vector<std::string> stale;         // a previous run's outputs this run removes
};

Batch ServerLines(const Options& o) {
  if (o.mode != Mode::kBatch) {
    if (!o.noServer) CheckServer(o.server, "--");
    return {{}, {}, {BatchLine{0, o.server, BundleName(o.server), {}}}};
  }
  if (o.batch == "-") return ReadBatch(std::cin, "stdin", o.noServer);
  std::ifstream in(o.batch, std::ios::binary);
  if (!in) throw UsageError{"--batch " + o.batch + ": cannot be read"};
  return ReadBatch(in, o.batch, o.noServer);
}

// The output folder, or the nearest folder above it that exists, must be a folder.
void CheckOutputPath(const std::string& out) {
  std::error_code ec;
  const fs::path given = fs::absolute(out, ec).lexically_normal();
  for (fs::path at = given;; at = at.parent_path()) {
    const fs::file_status status = fs::status(at, ec);
    if (fs::exists(status)) {
      if (fs::is_directory(status)) return;
      throw UsageError{"--out " + out + ": " + (at == given ? std::string("not a folder") : at.string() + " is not a folder")};
    }
    if (at == at.parent_path()) return;
  }
}

// With --force a batch replaces the previous run's output as a whole: the names that
// the manifest in the output folder lists and this run does not make. Only plain names
// directly in the folder are taken, never a link or a path.
std::vector<std::string> StaleOutputs(const Options& o, const std::vector<Job>& jobs) {
  std::vector<std::string> stale;
  const fs::path manifest = fs::path(o.out) / kManifest;
  std::ifstream in(manifest, std::ios::binary);
  if (!o.force || o.mode != Mode::kBatch || !in) return stale;
  std::vector<std::string> listed;
  if (!ReadManifestFiles(in, listed)) {
    Say("warning: " + manifest.string() + " is no manifest of this tool: nothing it may list is removed");
    return stale;
  }
  std::error_code ec;
  for (const std::string& name : listed) {
    const bool made = name == kManifest || std::any_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.file == name; });
    if (made || std::find(stale.begin(), stale.end(), name) != stale.end()) continue;
    const fs::file_status status = fs::symlink_status(fs::path(o.out) / name, ec);
    if (name == "." || name == ".." || name.find('/') != std::string::npos || fs::is_symlink(status)) {
      Say("warning: " + manifest.string() + " lists " + name + ": not a plain name in " + o.out + ", kept");
    } else if (fs::exists(status)) {
      stale.push_back(name);
    }
  }
  return stale;
}

// Everything that can be checked before writing: the source, the output folder, zip,
// every line, and every name the run would write.
Plan MakePlan(const Options& o, const BundleSource& source) {
  std::error_code ec;
  CheckOutputPath(o.out);  // a missing output folder is made once everything is checked
  if (!source.TemplateFolder().empty()) {
    const fs::path out = fs::weakly_canonical(o.out, ec);
    const fs::path inside = out.lexically_relative(source.TemplateFolder());
    if (!inside.empty() && *inside.begin() != "..") {
      throw UsageError{"--out " + o.out + " lies inside the template " + o.from};
    }
  }
  Plan plan;
  if (o.zip && (plan.zipProgram = FindZipProgram()).empty()) {
    throw UsageError{"--zip needs Info-ZIP's zip on PATH (Debian: apt-get install zip)"};
  }
  try {
    const EntryTime time = o.zip ? ZipEntryTime() : EntryTime{};
    plan.entryTime = time.seconds;
    if (!time.warning.empty()) Say("warning: " + time.warning);
  } catch (const std::invalid_argument& e) {
    throw UsageError{e.what()};
  }
  const Batch batch = ServerLines(o);
  plan.extraColumns = batch.extraColumns;
  plan.dialect = batch.dialect;
  for (const BatchLine& line : batch.lines) {
    Job job{line, line.bundle + (o.zip ? ".zip" : ""), ""};
    if (o.mode == Mode::kBatch) {
      job.where = (o.batch == "-" ? std::string("stdin") : o.batch) + ":" + std::to_string(line.line) + ": ";
    }
    const fs::path target = fs::path(o.out) / job.file;
    if (!o.force && fs::exists(fs::symlink_status(target, ec))) {
      throw UsageError{job.where + target.string() + " already exists (give --force to replace it)"};
    }
    plan.jobs.push_back(job);
  }
  const fs::path manifest = fs::path(o.out) / kManifest;
  if (o.mode == Mode::kBatch && !o.force && fs::exists(fs::symlink_status(manifest, ec))) {
    throw UsageError{manifest.string() + " already exists (give --force to replace it)"};
  }
  plan.stale = StaleOutputs(o, plan.jobs);
  return plan;
}

void WriteManifest(OutputTransaction& output, const std::vector<ManifestRow>& rows, const Plan& plan,
                   bool replace) {
  const fs::path staged = output.NewFolder() / kManifest;
  std::ofstream file(staged, std::ios::binary);
  file << ManifestText(rows, plan.extraColumns, plan.dialect);
  file.close();
  if (!file) throw fs::filesystem_error("cannot write", staged, std::make_error_code(std::errc::io_error));
  output.Place(staged, kManifest, replace);
}

// One job's result, made on a worker thread: only the worker of that job writes it.
struct Built {
  fs::path folder;  // the job's own folder in the work folder
  fs::path result;  // the bundle folder or zip, ready to be placed
  std::string sha256;
  std::string error;
};

void Build(const Options& o, const BundleSource& source, const Plan& plan, const Job& job, Built& built) {
  const fs::path bundle = built.folder / job.source.bundle;
  source.Write(bundle);
  if (!o.zip) {
    built.result = bundle;
    return;
  }
  built.result = ZipFolder(plan.zipProgram, built.folder, job.source.bundle, plan.entryTime);
  VerifyBundleZip(built.result, bundle);
  built.sha256 = Sha256OfFile(built.result);
  RemoveTree(bundle);  // only the zip is kept until it is placed
}

// Runs work(0) ... work(count - 1) on as many threads as there are processors; each
// item is taken once. After `stop` turns true, or a stop signal came, no further item
// is started.
void ForEachOnWorkers(std::size_t count, const std::function<void(std::size_t)>& work,
                      const std::atomic<bool>& stop) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < count && !stop && g_stopSignal == 0; i = next++) work(i);
  };
  const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& thread : pool) thread.join();
}

// Makes every result in the work folder, then places them in input order, moves the
// previous run's other outputs aside and places the manifest last. Returns the message
// of the first failure, in input order; empty when everything is in place.
std::string WriteAll(const Options& o, const BundleSource& source, const Plan& plan, OutputTransaction& output) {
  const std::vector<Job>& jobs = plan.jobs;
  std::vector<Built> built(jobs.size());
  for (Built& b : built) b.folder = output.NewFolder();
  std::atomic<bool> failed{false};
  ForEachOnWorkers(
      jobs.size(),
      [&](std::size_t i) {
        try {
          Build(o, source, plan, jobs[i], built[i]);
        } catch (const std::exception& e) {
          built[i].error = WriteFailure(e, o.out, source.Bytes());
          failed = true;
        }
      },
      failed);
  if (g_stopSignal != 0) return StoppedBy();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!built[i].error.empty()) return jobs[i].where + built[i].error;
  }
  std::vector<ManifestRow> rows;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (g_stopSignal != 0) break;
    try {
      output.Place(built[i].result, jobs[i].file, o.force);
    } catch (const std::exception& e) {
      return jobs[i].where + WriteFailure(e, o.out, 0);
    }
    rows.push_back({jobs[i].source.line, jobs[i].source.bundle, jobs[i].file, built[i].sha256,
                    jobs[i].source.extra});
  }
  if (g_stopSignal != 0) return StoppedBy();
  for (const std::string& name : plan.stale) output.Retire(name);
  if (o.mode == Mode::kBatch) WriteManifest(output, rows, plan, o.force);
  return "";
}

// What was left behind, and the message of a failure (empty after success).
struct Outcome {
  std::string failure;
  std::vector<fs::path> left;
};

// Makes the output folder, with the folders above it that are missing, and a work
// folder in it, and runs `write` there. Keeps what it placed when it succeeds and
// `keep` is set; otherwise removes it, puts back what it replaced and removes the
// folders made. A --dry-run runs nothing there, to learn that the folder can be made
// and written.
Outcome InOutputFolder(const std::string& out, bool keep,
                       const std::function<std::string(OutputTransaction&)>& write) {
  Outcome outcome;
  std::vector<fs::path> made;  // innermost first
  std::error_code ec;
  for (fs::path folder = fs::absolute(out, ec).lexically_normal(); !fs::exists(folder, ec); folder = folder.parent_path()) {
    made.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  try {
    fs::create_directories(out);
    try {
      OutputTransaction output(out);
      try {
        outcome.failure = write(output);
      } catch (const std::exception& e) {
        outcome.failure = WriteFailure(e, out, 0);
      }
      outcome.left = outcome.failure.empty() && keep ? output.Commit() : output.Rollback();
    } catch (const std::exception& e) {  // the work folder could not be made
      outcome.failure = WriteFailure(e, out, 0);
    }
  } catch (const std::exception& e) {
    outcome.failure = WriteFailure(e, out, 0, "cannot make the output folder ");
  }
  std::error_code ignored;
  if (!outcome.failure.empty() || !keep) {
    for (const fs::path& folder : made) fs::remove(folder, ignored);  // only while empty
  }
  return outcome;
}

// The line that ends a batch: how many results, where, and the manifest.
std::string Summary(const Options& o, std::size_t count) {
  const std::string what = o.zip ? (count == 1 ? "zip" : "zips") : (count == 1 ? "bundle" : "bundles");
  return std::to_string(count) + " " + what + " written to " + o.out +
         ", listed in " + (fs::path(o.out) / kManifest).string();
}

void WarnAboutSource(const Options& o, const BundleSource& source) {
  if (!source.Warning().empty()) Say("warning: " + source.Warning());
  if (!source.ExplainsDesktopUse()) {
    // A template is copied untouched: editing a signed bundle would break its seal.
    const std::string origin = source.InfoPlistOrigin().string();
    Say("warning: " + (o.from.empty() ? origin : "--from " + o.from + ": Contents/Info.plist") +
        " has no NSDesktopFolderUsageDescription, so the dialog asking for the Desktop on macOS 10.15+ gives " +
        "no reason" + (o.from.empty() ? "; add it" : "; add it and sign the template again"));
  }
  if (o.zip && !IsMachO(source.Executable())) {
    Say("warning: " + source.Executable().string() + " is not a Mach-O executable: the zip will not run on a Mac");
  }
}

int Make(const Options& o) {
  const BundleSource source = o.from.empty()
                                  ? BundleSource::Installer(o.installer.empty() ? ORVALUNE_DEFAULT_INSTALLER : o.installer)
                                  : BundleSource::Template(o.from);
  const Plan plan = MakePlan(o, source);
  WarnAboutSource(o, source);
  std::vector<fs::path> written;
  for (const Job& job : plan.jobs) written.push_back(fs::path(o.out) / job.file);
  if (o.mode == Mode::kBatch) written.push_back(fs::path(o.out) / kManifest);
  if (o.dryRun) {
    const Outcome probe = InOutputFolder(o.out, false, [](OutputTransaction&) { return std::string(); });
    if (!probe.failure.empty()) {
      Say(probe.failure);
      return kWriteFailed;
    }
    for (const fs::path& path : written) std::cout << Printable(path.string()) << "\n";
    for (const std::string& name : plan.stale) std::cout << "would remove " << Printable((fs::path(o.out) / name).string()) << "\n";
    return 0;
  }

  CatchStopSignals();
  const Outcome run = InOutputFolder(o.out, true, [&](OutputTransaction& output) { return WriteAll(o, source, plan, output); });
  if (!run.failure.empty()) {
    Say(run.failure);
    for (const fs::path& path : run.left) Say("could not remove or put back " + path.string());
    if (run.left.empty()) Say("nothing of this run was kept");
    return g_stopSignal != 0 ? 128 + g_stopSignal : kWriteFailed;
  }
  for (const fs::path& path : run.left) Say("warning: could not remove the work folder " + path.string());
  for (const fs::path& path : written) std::cout << Printable(path.string()) << "\n";
  for (const std::string& name : plan.stale) std::cout << "removed " << Printable((fs::path(o.out) / name).string()) << "\n";
  if (o.mode == Mode::kBatch) std::cout << Printable(Summary(o, plan.jobs.size())) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (options.mode) {
      case Mode::kHelp:
        std::cout << kUsage;
        return 0;
      case Mode::kVersion:
        std::cout << "orvalune-stamp " << varnesk::orvalune::ORVALUNE_CLIENT_VERSION << "\n";
        return 0;
      case Mode::kDecode:
        return Decode(options.decode);
      case Mode::kStamp:
      case Mode::kBatch:
        return Make(options);
    }
  } catch (const UsageError& e) {
    Say(e.message);
  } catch (const std::exception& e) {
    Say(e.what());
    return kWriteFailed;
  }
  return kUsageError;
}
