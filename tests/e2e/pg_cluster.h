// A throw-away PostgreSQL cluster for the database tests: initdb and pg_ctl in a temporary
// folder, listening on 127.0.0.1 and a free port only, stopped and removed by the
// destructor (also when a test fails). PostgreSQL refuses to run as root, so under root
// the server programs run as the user "postgres", which owns the folder.
#ifndef DINERVA_TESTS_E2E_PG_CLUSTER_H_
#define DINERVA_TESTS_E2E_PG_CLUSTER_H_

#include <filesystem>
#include <string>

namespace dinerva::e2e {

class PgCluster {
 public:
  PgCluster() = default;
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The folder of PostgreSQL's programs, empty when PostgreSQL is not installed.
  static std::filesystem::path BinDir();

  // Creates the cluster (encoding WIN1251, superuser "dinerva" trusted on loopback), starts
  // it and creates the database `db`. False with `error` set on failure.
  bool Create(const std::string& db, std::string* error);
  bool Start();  // waits until it accepts connections
  bool Stop();   // fast shutdown, waits until it is down
  int port() const { return port_; }

  // The rows of `sql` in database `db`, one per line, columns joined by "|" (psql -At).
  std::string Query(const std::string& db, const std::string& sql) const;

 private:
  std::string AsOwner(const std::string& command) const;

  std::filesystem::path dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace dinerva::e2e

#endif  // DINERVA_TESTS_E2E_PG_CLUSTER_H_
