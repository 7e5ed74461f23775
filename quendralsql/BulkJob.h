// What the rest of the driver asks of a bulk-load (bulkFillManager) or a
// bulk-export (bulkDrainManager) job. A session files its jobs in
// m_mapRequestToManager under the trimmed translated text of the request that
// started them; the escape translation reads them through these interfaces
// only (logon sequence number, warnings and the export file of a job).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quendralsql {

class quendralConnection;
class fileExporter;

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
};

class bulkFillManager : public bulkManager {
public:
    // The job as this interface; null when the entry no longer holds a job.
    virtual const bulkFillManager* Value() const = 0;
};

class bulkDrainManager : public bulkManager {
public:
    virtual const bulkDrainManager* Value() const = 0;
    // The CSV writer of the job's export file and its type (1 = CSV).
    virtual std::shared_ptr<fileExporter> getFileExporter() const = 0;
    virtual int getFileExporterType() const = 0;
};

}  // namespace quendralsql
