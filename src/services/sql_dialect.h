// How the SQL of the two ODBC databases differs between engines. The statements are
// written for Firebird (quoted upper-case table names on the appends, "select first N");
// other engines get the same statement with their own row-limit form and quoting. Every
// difference lives in the one table of sql_dialect.cpp.
#ifndef DINERVA_SERVICES_SQL_DIALECT_H_
#define DINERVA_SERVICES_SQL_DIALECT_H_

#include <string>
#include <string_view>

namespace dinerva {

struct SqlDialect {
  const char* engine;          // "Firebird", "PostgreSQL", "SQLite", "other"
  bool quote_tables;           // appends address tables as "\"NAME\""
  bool limit_with_first;       // "select first N ..." rather than "... limit N"
  bool cast_date_time;         // CAST(x as date) / CAST(x as time) are meaningful
  const char* auto_id_column;  // DDL of an integer key assigned in increasing order
  const char* text_type;       // DDL of a text column of any length
  const char* timestamp_type;  // DDL of a date-time column

  // The table name as the appends write it.
  std::string Table(std::string_view upper_name) const;
  // A row-limited select: "select first N <columns> from <rest>" or the engine's form.
  std::string SelectFirst(long n, std::string_view columns, std::string_view rest) const;
  // The value of a date or time column for ordering.
  std::string CastDate(std::string_view expr) const;
  std::string CastTime(std::string_view expr) const;
};

// The dialect for the DBMS name the driver reports (SQL_DBMS_NAME), matched without regard
// to case; an unknown engine gets the standard forms ("limit", bare names).
const SqlDialect& DialectFor(std::string_view dbms_name);

}  // namespace dinerva

#endif  // DINERVA_SERVICES_SQL_DIALECT_H_
