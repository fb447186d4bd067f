/*
 * Creates, runs and removes a temporary PostgreSQL cluster by running PostgreSQL's programs
 * through the shell. Create picks the program folder with BinDir, makes a temporary folder, picks
 * a free port, runs initdb, starts the server and creates the database. Start, Stop and the
 * destructor reuse dir_ and port_, so Create must run first. Each command goes through Run, and
 * AsOwner wraps the server programs to run as "postgres" under root.
 */
#include "e2e/pg_cluster.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "e2e/server_process.h"

namespace dinerva::e2e {
namespace fs = std::filesystem;

namespace {

// Output of `command` (stderr joined), and its exit status.
std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  // If popen fails, the status is -1 and the output is empty.
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  // Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

fs::path PgCluster::BinDir() {
  std::vector<fs::path> found;
  std::error_code ec;
  // The error_code makes a missing /usr/lib/postgresql give an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "initdb")) found.push_back(e.path() / "bin");
  }
  if (found.empty()) return {};
  // The install whose path sorts last is used.
  std::sort(found.begin(), found.end());
  return found.back();
}

std::string PgCluster::AsOwner(const std::string& command) const {
  if (::geteuid() != 0) return command;
  return "runuser -u postgres -- sh -c " + Quote(command);
}

bool PgCluster::Create(const std::string& db, std::string* error) {
  const fs::path bin = BinDir();
  if (bin.empty()) {
    *error = "PostgreSQL is not installed";
    return false;
  }
  std::string tmpl = (fs::temp_directory_path() / "dinerva-pg-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer from data().
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *error = "cannot hand the folder to the user postgres";
      return false;
    }
  }
  // The port is chosen here so that Start, Query and port() all share it.
  port_ = FreePort();
  int status = 0;
  const std::string out =
      Run(AsOwner((bin / "initdb").string() + " -D " + (dir_ / "data").string() +
                  " -E WIN1251 --locale=C -A trust -U dinerva"),
          &status);
  if (status != 0) {
    *error = "initdb: " + out;
    return false;
  }
  if (!Start()) {
    *error = "pg_ctl start failed: " + Run("cat " + (dir_ / "log").string(), &status);
    return false;
  }
  // The result of CREATE DATABASE is not checked; Create returns true once the server has started.
  Query("postgres", "CREATE DATABASE " + db + " ENCODING 'WIN1251' TEMPLATE template0");
  return true;
}

bool PgCluster::Start() {
  const fs::path bin = BinDir();
  int status = 0;
  // -w -t 60 waits up to 60 s for the server to accept connections. -k puts the Unix socket in
  // dir_, and fsync=off speeds up the writes.
  Run(AsOwner((bin / "pg_ctl").string() + " -D " + (dir_ / "data").string() + " -l " +
              (dir_ / "log").string() + " -w -t 60 -o \"-p " + std::to_string(port_) + " -k " +
              dir_.string() + " -c listen_addresses=127.0.0.1 -c fsync=off\" start"),
      &status);
  // running_ tells the destructor whether a stop is still needed.
  running_ = status == 0;
  return running_;
}

bool PgCluster::Stop() {
  int status = 0;
  Run(AsOwner((BinDir() / "pg_ctl").string() + " -D " + (dir_ / "data").string() +
              " -w -t 60 -m fast stop"),
      &status);
  if (status == 0) running_ = false;
  return status == 0;
}

std::string PgCluster::Query(const std::string& db, const std::string& sql) const {
  int status = 0;
  // psql is not wrapped by AsOwner: it connects over TCP as "dinerva", which initdb set up with
  // trust authentication.
  return Run((BinDir() / "psql").string() + " -h 127.0.0.1 -p " + std::to_string(port_) +
                 " -U dinerva -d " + db + " -At -c " + Quote(sql),
             &status);
}

PgCluster::~PgCluster() {
  if (dir_.empty()) return;
  if (running_) {
    int status = 0;
    // An immediate stop with its result ignored, then removal with an error_code, so the
    // destructor never throws.
    Run(AsOwner((BinDir() / "pg_ctl").string() + " -D " + (dir_ / "data").string() +
                " -w -t 60 -m immediate stop"),
        &status);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace dinerva::e2e
