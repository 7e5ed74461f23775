// SUM over decimals, exact: the test database's SUM in place of SQLite's, which adds in
// doubles whatever its values are.
#pragma once

struct sqlite3;

namespace testdb {

// SUM(x) (also as a window function) of the connection: integers alone add as SQLite adds them
// (an integer, "integer overflow" past 64 bits); integers and the decimal texts DECIMAL and
// NUMBER columns keep add exactly, to a number of at most 38 digits (2616 past them) given as
// an integer or a double where that holds it exactly, else as its decimal text; with a float,
// or a text that is no plain number, the sum is SQLite's double.
void installDecimalSum(sqlite3* pDb);

}  // namespace testdb
