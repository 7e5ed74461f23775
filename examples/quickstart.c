/*
 * quickstart: connect, create a table (dropping the one an earlier run left),
 * insert rows with bind values, select them back and print them as a table,
 * close. Only <quendralsql.h> is used.
 *
 * Against the test server of this repository, started from the repository's
 * root after a build, with a user and two fixed ports:
 *
 *   build/testdb/quendral-testdb --user demo:Demo-Secret-1 --dbs-port 41025 --https-port 41443
 *   QUENDRAL_PARAMS='{"host":"127.0.0.1","dbs_port":"41025","https_port":"41443",
 *                     "user":"demo","password":"Demo-Secret-1","logon_timeout":"30"}' \
 *     build/examples/quickstart
 *
 * The default sslmode PREFER connects over TLS to https_port (the server's
 * certificate is not checked at that level; VERIFY-CA and VERIFY-FULL need
 * "sslca"); the default logon mechanism is QN2. logon_timeout bounds the
 * connect and logon to 30 seconds: without it a server that never answers
 * would hold the program. The connection parameters come from the environment
 * so that the password is not on the command line; every parameter is listed
 * in docs/connection-parameters.md.
 */
#include <quendralsql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- a small growable buffer for bind values -------------------------------------------- */

typedef struct {
    unsigned char* data;
    size_t size, cap;
} buffer;

static void put(buffer* b, const void* p, size_t n) {
    if (b->size + n > b->cap) {
        size_t cap = b->cap ? b->cap * 2 : 256;
        while (cap < b->size + n)
            cap *= 2;
        unsigned char* grown = realloc(b->data, cap);
        if (!grown) {
            fprintf(stderr, "out of memory\n");
            exit(1);
        }
        b->data = grown;
        b->cap = cap;
    }
    memcpy(b->data + b->size, p, n);
    b->size += n;
}

static void put_byte(buffer* b, unsigned char c) {
    put(b, &c, 1);
}

static void put_be(buffer* b, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i)
        put_byte(b, (unsigned char)(v >> (8 * i)));
}

static void put_int(buffer* b, int32_t v) {
    put_byte(b, 'I');
    put_be(b, (uint32_t)v, 4);
}

static void put_text(buffer* b, char letter, const char* s) {
    put_byte(b, (unsigned char)letter);
    put_be(b, strlen(s), 8);
    put(b, s, strlen(s));
}

/* ---- reading buffers ------------------------------------------------------------------- */

static uint64_t get_be(const unsigned char* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

/* Prints the item at p into out (at most n bytes); returns the bytes used, 0 at 'Z'. */
static size_t format_item(const unsigned char* p, const unsigned char* end, char* out, size_t n) {
    switch (*p) {
        case 'Z':
            return 0;
        case 'N':
            snprintf(out, n, "NULL");
            return 1;
        case 'T':
        case 'F':
            snprintf(out, n, "%c", *p);
            return 1;
        case 'I':
            snprintf(out, n, "%d", (int32_t)(uint32_t)get_be(p + 1, 4));
            return 5;
        case 'L':
            snprintf(out, n, "%lld", (long long)(int64_t)get_be(p + 1, 8));
            return 9;
        case 'D': {
            uint64_t bits = get_be(p + 1, 8);
            double d;
            memcpy(&d, &bits, sizeof d);
            snprintf(out, n, "%g", d);
            return 9;
        }
        default: {
            uint64_t len = get_be(p + 1, 8);
            if (len > (uint64_t)(end - p - 9))
                len = (uint64_t)(end - p - 9);
            if (*p == 'B')
                snprintf(out, n, "<%llu bytes>", (unsigned long long)len);
            else
                snprintf(out, n, "%.*s", (int)len, (const char*)p + 9);
            return 9 + (size_t)len;
        }
    }
}

/* ---- the calls ------------------------------------------------------------------------- */

static uint64_t g_log;

/* Prints and frees an error; returns 1 when there was one. */
static int failed(const char* what, char* error) {
    if (!error)
        return 0;
    fprintf(stderr, "%s failed: %s\n", what, error);
    goFreePointer(g_log, error);
    return 1;
}

static int run(uint64_t con, const char* sql, buffer* bind, uint64_t* rows) {
    char* error = NULL;
    static unsigned char none = 'Z';
    goCreateRows(g_log, con, (char*)sql, bind ? bind->size : 1, bind ? bind->data : &none, &error,
                 rows);
    return failed(sql, error);
}

static int run_and_close(uint64_t con, const char* sql, buffer* bind) {
    uint64_t rows = 0;
    char* error = NULL;
    if (run(con, sql, bind, &rows))
        return 1;
    goCloseRows(g_log, rows, &error);
    return failed("close rows", error);
}

/* Drops the table an earlier run left; a table that does not exist (the
 * database's error 3807) is no failure. */
static int drop_earlier_table(uint64_t con, const char* sql) {
    uint64_t rows = 0;
    char* error = NULL;
    static unsigned char none = 'Z';
    goCreateRows(g_log, con, (char*)sql, 1, &none, &error, &rows);
    if (error && strstr(error, "[Error 3807]")) {
        goFreePointer(g_log, error);
        return 0;
    }
    if (failed(sql, error))
        return 1;
    goCloseRows(g_log, rows, &error);
    return failed("close rows", error);
}

static int print_result(uint64_t rows) {
    char* error = NULL;
    uint64_t activity = 0;
    int32_t size = 0;
    void* meta = NULL;
    char cell[256];

    goResultMetaData(g_log, rows, &error, &activity, &size, &meta);
    if (failed("metadata", error))
        return 1;
    /* Column names: the first of every seven items. */
    const unsigned char* p = meta;
    const unsigned char* end = p + size;
    printf("|");
    for (int item = 0; p < end;) {
        size_t used = format_item(p, end, cell, sizeof cell);
        if (used == 0)
            break;
        if (item % 7 == 0)
            printf(" %-12s |", cell);
        item++;
        p += used;
    }
    goFreePointer(g_log, meta);
    printf("\n");

    for (;;) {
        void* row = NULL;
        goFetchRow(g_log, rows, &error, &size, &row);
        if (failed("fetch", error))
            return 1;
        if (!row)
            break;
        p = row;
        end = p + size;
        printf("|");
        for (size_t used; (used = format_item(p, end, cell, sizeof cell)) != 0; p += used)
            printf(" %-12s |", cell);
        printf("\n");
        goFreePointer(g_log, row);
    }
    return 0;
}

int main(void) {
    const char* params = getenv("QUENDRAL_PARAMS");
    char* error = NULL;
    uint64_t con = 0, rows = 0;
    if (!params) {
        fprintf(stderr, "set QUENDRAL_PARAMS to the connection parameters (JSON)\n");
        return 2;
    }
    goParseParams((char*)params, &error, &g_log);
    if (failed("parse parameters", error))
        return 1;
    goCreateConnection(g_log, "quickstart-1.0", (char*)params, &error, &con);
    if (failed("connect", error))
        return 1;
    printf("connected: connection handle %llu\n", (unsigned long long)con);

    int rc = drop_earlier_table(con, "DROP TABLE fruit");
    if (!rc)
        rc = run_and_close(
            con, "CREATE TABLE fruit (id INTEGER, name VARCHAR(20), price DECIMAL(6,2))", NULL);
    static const struct {
        int id;
        const char *name, *price;
    } fruit[] = {{1, "apple", "0.45"}, {2, "banana", "0.25"}, {3, "cherry", "4.10"}};
    for (size_t i = 0; !rc && i < sizeof fruit / sizeof fruit[0]; ++i) {
        buffer bind = {0};
        put_int(&bind, fruit[i].id);
        put_text(&bind, 'S', fruit[i].name);
        put_text(&bind, 'M', fruit[i].price);
        put_byte(&bind, 'Z'); /* end of the row */
        put_byte(&bind, 'Z'); /* end of the rows */
        rc = run_and_close(con, "INSERT INTO fruit VALUES (?, ?, ?)", &bind);
        free(bind.data);
    }
    if (!rc && !run(con, "SELECT id, name, price FROM fruit ORDER BY id", NULL, &rows)) {
        rc = print_result(rows);
        goCloseRows(g_log, rows, &error);
        rc |= failed("close rows", error);
    } else {
        rc = 1;
    }
    goCloseConnection(g_log, con, &error);
    rc |= failed("close connection", error);
    if (!rc)
        printf("closed\n");
    return rc;
}
