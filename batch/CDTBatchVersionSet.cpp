/*
 * Binds the VERSION table's Id, Name and Release columns to CDTBatchVersionSet's members; an empty
 * connect string opens DatabasePath().
 */
#include "batch/CDTBatchVersionSet.h"

#include <utility>

#include "batch/DatabaseVersioning.h"

namespace vendrix {

CDTBatchVersionSet::CDTBatchVersionSet(kvCDatabase* database, std::string connect)
    : kvCRecordset(database), connect_(std::move(connect)) {
    // Equals the three RFX_ calls below.
    m_nFields = 3;
}

std::string CDTBatchVersionSet::GetDefaultConnect() { return connect_.empty() ? DatabasePath() : connect_; }

void CDTBatchVersionSet::DoFieldExchange(kvFieldExchange* pFX) {
    RFX_Long(pFX, "[Id]", m_Id);
    RFX_Text(pFX, "[Name]", m_Name, 255, 12);
    RFX_Text(pFX, "[Release]", m_Release, 255, 12);
}

}  // namespace vendrix
