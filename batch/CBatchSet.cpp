/*
 * Maps the BATCH table onto CBatchSet's members for the kvCRecordset layer. The constructor sets
 * the field count and seeds the three date members with the current time. GetDefaultConnect picks
 * the file to open when the database object is not open yet. DoFieldExchange binds each column to
 * its member in one fixed order: text columns with the arguments 255 and 12, Id as a long, the
 * three flags as bytes and the three dates as dates.
 */
#include "batch/CBatchSet.h"

#include <utility>

#include "batch/DatabaseVersioning.h"

namespace vendrix {

CBatchSet::CBatchSet(kvCDatabase* database, std::string connect)
    : kvCRecordset(database), connect_(std::move(connect)) {
    // Must equal the number of RFX_ calls in DoFieldExchange (44); adding or removing a column
    // there means changing this count too.
    m_nFields = 44;
    // One reading of the clock seeds all three dates, so a new row's post date, post time and
    // transaction time agree.
    const std::time_t now = std::time(nullptr);
    m_PostDate = now;
    m_PostTime = now;
    m_TransDateTime = now;
}

// An empty connect string falls back to the process-wide file from DatabasePath().
std::string CBatchSet::GetDefaultConnect() { return connect_.empty() ? DatabasePath() : connect_; }

void CBatchSet::DoFieldExchange(kvFieldExchange* pFX) {
    // Columns are exchanged in this order, with the e-prefixed ones last; keep the list and
    // m_nFields in step.
    RFX_Text(pFX, "[Account]", m_Account, 255, 12);
    RFX_Text(pFX, "[AccountSource]", m_AccountSource, 255, 12);
    RFX_Text(pFX, "[Address]", m_Address, 255, 12);
    RFX_Text(pFX, "[Arrival]", m_Arrival, 255, 12);
    RFX_Text(pFX, "[AuthAmount]", m_AuthAmount, 255, 12);
    RFX_Text(pFX, "[AuthCode]", m_AuthCode, 255, 12);
    RFX_Text(pFX, "[AVSResult]", m_AVSResult, 255, 12);
    RFX_Text(pFX, "[BatchNo]", m_BatchNo, 255, 12);
    RFX_Text(pFX, "[CardType]", m_CardType, 255, 12);
    RFX_Text(pFX, "[CashBackAmount]", m_CashBackAmount, 255, 12);
    RFX_Text(pFX, "[CheckData]", m_CheckData, 255, 12);
    RFX_Text(pFX, "[ClientAddress]", m_ClientAddress, 255, 12);
    RFX_Text(pFX, "[CustomerCode]", m_CustomerCode, 255, 12);
    RFX_Text(pFX, "[CVVResult]", m_CVVResult, 255, 12);
    RFX_Text(pFX, "[Departure]", m_Departure, 255, 12);
    RFX_Text(pFX, "[Expiration]", m_Expiration, 255, 12);
    RFX_Text(pFX, "[FreeText]", m_FreeText, 255, 12);
    RFX_Text(pFX, "[GratuityAmount]", m_GratuityAmount, 255, 12);
    RFX_Long(pFX, "[Id]", m_Id);
    RFX_Text(pFX, "[InvoiceNo]", m_InvoiceNo, 255, 12);
    RFX_Byte(pFX, "[Is250]", m_Is250);
    RFX_Byte(pFX, "[IsHeld]", m_IsHeld);
    RFX_Byte(pFX, "[IsOpen]", m_IsOpen);
    RFX_Text(pFX, "[Memo]", m_Memo, 255, 12);
    RFX_Text(pFX, "[NetDate]", m_NetDate, 255, 12);
    RFX_Text(pFX, "[NetTime]", m_NetTime, 255, 12);
    RFX_Text(pFX, "[OperatorId]", m_OperatorId, 255, 12);
    RFX_Date(pFX, "[PostDate]", m_PostDate);
    RFX_Date(pFX, "[PostTime]", m_PostTime);
    RFX_Text(pFX, "[PS2000Data]", m_PS2000Data, 255, 12);
    RFX_Text(pFX, "[PurchaseAmount]", m_PurchaseAmount, 255, 12);
    RFX_Text(pFX, "[Reference]", m_Reference, 255, 12);
    RFX_Text(pFX, "[Response]", m_Response, 255, 12);
    RFX_Text(pFX, "[Sequence]", m_Sequence, 255, 12);
    RFX_Text(pFX, "[SettleData]", m_SettleData, 255, 12);
    RFX_Text(pFX, "[Status]", m_Status, 255, 12);
    RFX_Text(pFX, "[TaxAmount]", m_TaxAmount, 255, 12);
    RFX_Text(pFX, "[TraceData]", m_TraceData, 255, 12);
    RFX_Text(pFX, "[TranAmount]", m_TranAmount, 255, 12);
    RFX_Text(pFX, "[TranCode]", m_TranCode, 255, 12);
    RFX_Date(pFX, "[TransDateTime]", m_TransDateTime);
    RFX_Text(pFX, "[ZipCode]", m_ZipCode, 255, 12);
    RFX_Text(pFX, "[eAccount]", m_eAccount, 255, 12);
    RFX_Text(pFX, "[eExpiration]", m_eExpiration, 255, 12);
}

}  // namespace vendrix
