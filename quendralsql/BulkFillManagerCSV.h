// The bulk-load job fed by a CSV file (QUENDRAL_READ_CSV): the base job's
// sessions, loading statements and error tables, with every USING field a
// VARCHAR and the rows read segment by segment from the file. One
// executeInsert loads the whole file; each segment is dealt and sent before
// the next is read. Like the base job's rows, every record carries its row
// number as a trailing INTEGER field (the file itself is unchanged), so a
// rejected record is found in error table 1 under its own number. A field of
// a parameter whose type the request declared is converted as the request's
// bound batch converts its text, and travels in the USING field the converted
// values need (declaredRows).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quendralsql/BulkFillManagerBase.h"

namespace quendralsql {

class CsvRecords;

inline constexpr std::string_view kMsgBulkFillFileRead =
    "Cannot BulkFill because an error occured while reading data from the file %v";

// The CSV construction steps on the base job: the VARCHAR casts and their
// bind metadata, the USING text, the names and BEGIN LOADING. A record
// larger than 64,000 bytes is an error in both modes; an unsupported column
// type a warning in try mode (no error).
MaybeError makeCsvUsingInsertValues(bulkFillManagerBase& base);

class bulkFillManagerCSV : public bulkFillManager {
public:
    explicit bulkFillManagerCSV(std::shared_ptr<bulkFillManagerBase> base)
        : m_base(std::move(base)) {}

    const bulkFillManager* Value() const override { return this; }
    void setFileImporter(fileImporter* pImporter) override { m_fileImporter = pImporter; }
    void setParameterDataTypes(std::map<int, escParamDataTypeMetadata> mapDeclared) override {
        m_base->setParameterDataTypes(std::move(mapDeclared));
    }
    Status learnTable() override { return m_base->learnTable(); }
    // Loads every record of the file; the bound values are not used.
    Status executeInsert(std::uint64_t* pActivityCount,
                         const platform::sql::driver::NamedValues& aBindValues) override;
    Status endBulkFill() override { return m_base->endBulkFillAs("bulkFillManagerCSV"); }

    // The base job's operations.
    bool isConnected() const override { return m_base->isConnected(); }
    const quendralConnection* getControlSession() const override {
        return m_base->getControlSession();
    }
    std::vector<std::string> getWarnings() const override { return m_base->getWarnings(); }
    void setWarnings(std::vector<std::string> a) override { m_base->setWarnings(std::move(a)); }
    bool hadWarningsAtNew() const override { return m_base->hadWarningsAtNew(); }
    void setWarningsAtNew(bool b) override { m_base->setWarningsAtNew(b); }
    void setRequestContext(platform::ContextPtr ctx) override {
        m_base->setRequestContext(std::move(ctx));
    }
    std::vector<std::string> getWarningsAtTypeCast() const override {
        return m_base->getWarningsAtTypeCast();
    }
    std::vector<bindMetadata> getBindMetadata() const override { return m_base->getBindMetadata(); }
    bool isBatchInsert() const override { return m_base->isBatchInsert(); }
    bool alreadyAutoCommitted() const override { return m_base->alreadyAutoCommitted(); }
    bool saveErrorsAndWarnings() const override { return m_base->saveErrorsAndWarnings(); }
    bool bulkfilling() const override { return m_base->bulkfilling(); }
    std::string tableName() const override { return m_base->tableName(); }
    Status rollbackBulkFill() override { return m_base->rollbackBulkFill(); }
    Status closeBulkFill() override { return m_base->closeBulkFill(); }

    const std::shared_ptr<bulkFillManagerBase>& base() const { return m_base; }

private:
    // The file's records loaded; their number in *pActivityCount.
    Status loadFile(std::uint64_t* pActivityCount);
    // The next segment's records; a read or parse error is error 543 with the
    // reader's error as its cause, a read the context stopped its interrupt
    // error. None at the end of the file (at once for a file of a header alone).
    Result<std::shared_ptr<const CsvRecords>> readSegment();
    Result<bulkFillManagerBase::dealing> distributeRows(
        const std::shared_ptr<const CsvRecords>& pRecords);
    // The records of a request that declared parameter types: converted as its bound batch
    // would be (validateImportedFileValues, the job's rowsBindContext), the fields of a declared
    // type in the field its converted values need, the others in their VARCHAR field; the
    // sessions' record layout follows them (checkBindTypes, which never withdraws here).
    Result<bulkFillManagerBase::boundRows> declaredRows(const CsvRecords& records);

    std::shared_ptr<bulkFillManagerBase> m_base;
    fileImporter* m_fileImporter = nullptr;
};

}  // namespace quendralsql
