// Bulk jobs that only record what is asked of them, for tests of the code
// that files, routes to and ends jobs. Each field is what the matching
// operation answers; the counters tell what was called.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quendralsql/BulkJob.h"

namespace quendralsql::testing {

// The part shared by the fill and drain doubles. The fields are public, so a test sets the answers
// beforehand and reads afterwards what the code under test stored. Interface must declare these
// operations as virtual, or the overrides do not compile.
template <class Interface>
class BulkJobDouble : public Interface {
public:
    bool bConnected = true;
    // Not owned: the test keeps the session alive as long as the job may be asked for it.
    const quendralConnection* pControl = nullptr;
    std::vector<std::string> asWarnings;
    // Set on its own. Storing warnings through setWarnings does not turn it on.
    bool bWarningsAtNew = false;
    platform::ContextPtr ctx;  // the request context the job was given last

    bool isConnected() const override { return bConnected; }
    const quendralConnection* getControlSession() const override { return pControl; }
    std::vector<std::string> getWarnings() const override { return asWarnings; }
    void setWarnings(std::vector<std::string> a) override { asWarnings = std::move(a); }
    bool hadWarningsAtNew() const override { return bWarningsAtNew; }
    void setWarningsAtNew(bool b) override { bWarningsAtNew = b; }
    void setRequestContext(platform::ContextPtr c) override { ctx = std::move(c); }
};

// The counted operations succeed and change no other state, so a test can check which of them ran
// and how often. The double does not check their order.
class FillJobDouble : public BulkJobDouble<bulkFillManager> {
public:
    // False makes Value() answer null while the object itself lives on, which stands for a holder
    // without a job.
    bool bPresent = true;
    std::uint64_t uRowsLoaded = 0;
    std::vector<std::string> asWarningsAtTypeCast;
    std::vector<bindMetadata> aBindMetadata;
    bool bBatchInsert = false;
    bool bAlreadyAutoCommitted = false;
    bool bSaveErrorsAndWarnings = false;
    bool bBulkfilling = false;
    int nInserts = 0, nEnds = 0, nRollbacks = 0, nCloses = 0;

    const bulkFillManager* Value() const override { return bPresent ? this : nullptr; }
    void setFileImporter(fileImporter*) override {}
    void setParameterDataTypes(std::map<int, escParamDataTypeMetadata>) override {}
    Status learnTable() override { return ok(); }
    Status executeInsert(std::uint64_t* pActivityCount,
                         const platform::sql::driver::NamedValues&) override {
        // Reports uRowsLoaded as it stands. The count is not added up over several inserts, and
        // the named values are ignored. pActivityCount must point to a variable.
        ++nInserts;
        *pActivityCount = uRowsLoaded;
        return ok();
    }
    std::vector<std::string> getWarningsAtTypeCast() const override { return asWarningsAtTypeCast; }
    std::vector<bindMetadata> getBindMetadata() const override { return aBindMetadata; }
    bool isBatchInsert() const override { return bBatchInsert; }
    bool alreadyAutoCommitted() const override { return bAlreadyAutoCommitted; }
    bool saveErrorsAndWarnings() const override { return bSaveErrorsAndWarnings; }
    bool bulkfilling() const override { return bBulkfilling; }
    std::string tableName() const override { return "\"DBC\".\"t\""; }
    // The comma expression counts the call first and then returns ok(). Ending, rolling back and
    // closing have separate counters, so a test can tell them apart.
    Status endBulkFill() override { return ++nEnds, ok(); }
    Status rollbackBulkFill() override { return ++nRollbacks, ok(); }
    Status closeBulkFill() override { return ++nCloses, ok(); }
};

// The select and the close are counted, and the export path is kept for the test to read.
class DrainJobDouble : public BulkJobDouble<bulkDrainManager> {
public:
    bool bPresent = true;
    // Null until the test sets them. The getters return copies of the shared pointers, so the
    // caller becomes an owner as well.
    std::shared_ptr<fileExporter> exporter;
    std::shared_ptr<QuendralRows> pControlRows;
    std::shared_ptr<QuendralRows> pAppRows;
    std::string sExportPath;
    int nSelects = 0, nCloses = 0;

    const bulkDrainManager* Value() const override { return bPresent ? this : nullptr; }
    std::shared_ptr<fileExporter> getFileExporter() const override { return exporter; }
    int getFileExporterType() const override { return 1; }
    void setFileExportPath(const std::string& s) override { sExportPath = s; }
    Status executeSelect(const platform::sql::driver::NamedValues&) override {
        return ++nSelects, ok();
    }
    std::shared_ptr<QuendralRows> getControlRows() const override { return pControlRows; }
    std::shared_ptr<QuendralRows> getAppRows() const override { return pAppRows; }
    Status closeBulkDrain() override { return ++nCloses, ok(); }
    // Answers false from the first call and leaves the vector untouched, so no rows ever come out
    // of this double.
    Result<bool> nextRow(std::vector<platform::sql::Value>&) override { return false; }
    Result<bool> nextRowInPlace(RowSink&) override { return false; }
    QuendralRows* blockRows() override { return nullptr; }
    void copyColMDToControlRows() override {}
    // Succeeds on each call, however many there are. Code that waits for a failure here to stop
    // would not end.
    Status nextExportResultSet() override { return ok(); }
};

}  // namespace quendralsql::testing
