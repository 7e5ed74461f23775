// Arithmetic over decimals, exact: the test database's SUM and AVG in place of SQLite's, and
// its + - * / % of the values DECIMAL and NUMBER columns keep, which SQLite computes in doubles.
#pragma once

struct sqlite3;

namespace testdb {

// SUM(x) (also as a window function) of the connection: integers alone add as SQLite adds them
// (an integer, "integer overflow" past 64 bits); integers and the decimal texts DECIMAL and
// NUMBER columns keep add exactly, to a number of at most 38 digits (2616 past them) given as
// an integer or a double where that holds it exactly, else as its decimal text; with a float,
// or a text that is no plain number, the sum is SQLite's double. AVG(x) likewise: of decimals
// the exact sum divided by the count to 38 significant digits, else SQLite's double.
// The functions of + - * / % (see Dialect.h): integers alone as SQLite computes them (a double
// past 64 bits), with a float or a text that is no plain number too; with a decimal text,
// exactly, given as the exact sum is (a product of more than 38 digits rounded once to fewer
// after the point, a quotient to 38 significant digits; 2616 where its whole part has more; a
// quotient by zero 2618). quendral_decimal(x [, type]) gives a number as its decimal text.
void installDecimalArithmetic(sqlite3* pDb);

}  // namespace testdb
