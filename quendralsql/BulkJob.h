// What the rest of the driver asks of a bulk-load (bulkFillManager) or a
// bulk-export (bulkDrainManager) job. A session files its jobs in
// m_mapRequestToManager under the trimmed translated text of the request that
// started them, so repeated executions of one INSERT or SELECT feed one job.
// An export job belongs to the rows it hands out while its sessions are open:
// another run of its text then fails until those rows are closed.
// The request code makes jobs through the makers below, uses them through
// these interfaces, and ends or rolls back pending loads before other
// requests; the escape translation reads the logon sequence number, the
// warnings and the export file of a job.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/sql_driver.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/ServiceSlot.h"

namespace quendralsql {

class quendralConnection;
class fileExporter;
class fileImporter;
class QuendralRows;
class RowSink;

// The operations both kinds of job offer.
class bulkManager {
public:
    virtual ~bulkManager() = default;
    // True while the job's sessions are open.
    virtual bool isConnected() const = 0;
    // The job's control session (its m_uLogonSequenceNumber is the job's);
    // null when the job has none.
    virtual const quendralConnection* getControlSession() const = 0;
    // The warning texts the job has gathered, in order.
    virtual std::vector<std::string> getWarnings() const = 0;
    virtual void setWarnings(std::vector<std::string> asWarnings) = 0;
    // Whether the job was found unusable when it was made (its maker's
    // caller sets it from getWarnings right after making it).
    virtual bool hadWarningsAtNew() const = 0;
    virtual void setWarningsAtNew(bool b) = 0;
    // The context of the application request the job works for now (the
    // host's, without the request's time-out): every logon and request of the
    // job's sessions runs under it, each request also under the request's
    // time-out, which the sessions carry as their own. A cancel of it, or the
    // time-out, ends the job's wait with the interrupt error (the request
    // waited for is aborted; a session whose Abort is not answered is
    // dropped); a bulk load then ends its load on the database under a
    // bounded context of its own and closes its sessions. A context with a
    // deadline is one that only tidies up (a close's): no wait of the job's
    // sessions outlives it, and they send no Abort (a session whose wait it
    // cut short is dropped).
    virtual void setRequestContext(platform::ContextPtr ctx) = 0;
};

class bulkFillManager : public bulkManager {
public:
    // The job as this interface; null when the entry no longer holds a job.
    virtual const bulkFillManager* Value() const = 0;
    // The CSV variant loads the importer's records; the plain one ignores it.
    virtual void setFileImporter(fileImporter* pImporter) = 0;
    // The types the executing request declared for its parameters (quendral_parameter,
    // parameter number from 1): its bound values are converted to them as the request's own
    // batch converts them. A job serves every request of its text, whatever each declares.
    virtual void setParameterDataTypes(std::map<int, escParamDataTypeMetadata> mapDeclared) = 0;
    // Before each execution: the job's description of the table (its columns, their casts, the
    // names) is that of the table as the execution finds it. An open load holds its table, and a
    // job made for this execution prepared the INSERT just now; any other execution (one after
    // an execution that failed before its load began) prepares it again and runs the checks of
    // a new job, the held record layout forgotten. A check that fails in try mode leaves its
    // warning and the job is one unusable when it was made (hadWarningsAtNew); a failure closes
    // the job's sessions.
    virtual Status learnTable() = 0;
    // Loads the rows (none for the CSV variant) and writes their number to
    // *pActivityCount.
    virtual Status executeInsert(std::uint64_t* pActivityCount,
                                 const platform::sql::driver::NamedValues& aBindValues) = 0;
    // Not empty: the rows could not be cast and run as an ordinary INSERT.
    virtual std::vector<std::string> getWarningsAtTypeCast() const = 0;
    virtual std::vector<bindMetadata> getBindMetadata() const = 0;
    virtual bool isBatchInsert() const = 0;
    virtual bool alreadyAutoCommitted() const = 0;
    virtual bool saveErrorsAndWarnings() const = 0;
    // Between BEGIN LOADING and the end or rollback of the load.
    virtual bool bulkfilling() const = 0;
    // The table the job loads, quoted as its statements name it (empty before its checks).
    virtual std::string tableName() const = 0;
    virtual Status endBulkFill() = 0;
    virtual Status rollbackBulkFill() = 0;
    virtual Status closeBulkFill() = 0;
};

class bulkDrainManager : public bulkManager {
public:
    virtual const bulkDrainManager* Value() const = 0;
    // The CSV writer of the job's export file and its type (1 = CSV).
    virtual std::shared_ptr<fileExporter> getFileExporter() const = 0;
    virtual int getFileExporterType() const = 0;
    virtual void setFileExportPath(const std::string& sPath) = 0;
    // Connects the export sessions and runs the SELECT on the control session.
    virtual Status executeSelect(const platform::sql::driver::NamedValues& aBindValues) = 0;
    // The control session's rows, handed to the application.
    virtual std::shared_ptr<QuendralRows> getControlRows() const = 0;
    // The application's own rows the job was made for.
    virtual std::shared_ptr<QuendralRows> getAppRows() const = 0;
    virtual Status closeBulkDrain() = 0;
    // What the control rows hand over to the job: their next row, read from
    // the data sessions' blocks in order (false at the end of the
    // statement's result); their column description, which the metadata-only
    // run of the current statement gives; and the move to the next statement.
    virtual Result<bool> nextRow(std::vector<platform::sql::Value>& dest) = 0;
    // nextRow with the row handed to the sink in place (see
    // QuendralRows::NextInPlace): the data session's records as they stand.
    virtual Result<bool> nextRowInPlace(RowSink& sink) = 0;
    // The driver's rows of the block nextRow reads from next, or null. The
    // caller may read them in place itself (drainRowOf gives the job's row);
    // at their end nextRowInPlace moves on to the next block.
    virtual QuendralRows* blockRows() = 0;
    virtual void copyColMDToControlRows() = 0;
    virtual Status nextExportResultSet() = 0;
};

// ---- making jobs -------------------------------------------------------------------------

// Make a job for the application rows of a request that asked for a bulk load
// or export. The bulk-job code installs them; until then the stand-ins refuse
// with a clear driver error, so such a request never passes silently.
using BulkFillMaker = std::function<Result<std::shared_ptr<bulkFillManager>>(
    QuendralRows& rows, const platform::ContextPtr& ctx)>;
using BulkDrainMaker = std::function<Result<std::shared_ptr<bulkDrainManager>>(
    QuendralRows& rows, const platform::ContextPtr& ctx)>;
ServiceSlot<BulkFillMaker>& bulkFillMakerService();
ServiceSlot<BulkDrainMaker>& bulkDrainMakerService();

// ---- closing jobs ------------------------------------------------------------------------

// What a session's Close does with each job it still holds (the bulk-job
// closer, QuendralConnectionOps.h, calls one of these): a bulk load that is
// still loading is rolled back, then closed; a bulk export is closed. The
// failures are chained; an entry that holds no job is passed over.
MaybeError closeBulkJob(quendralConnection& con, bulkFillManager* pJob);
MaybeError closeBulkJob(quendralConnection& con, bulkDrainManager* pJob);

}  // namespace quendralsql
