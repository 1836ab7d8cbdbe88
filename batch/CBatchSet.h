#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "db/kvCRecordset.h"

namespace vendrix {

// The BATCH table: one member per column (44). Money columns are two-decimal text; the three
// flags are 0/1 bytes; dates are local calendar times in seconds.
// Thread contract: as kvCRecordset (one thread, the owner of the database object).
class CBatchSet : public kvCRecordset {
public:
    // `connect` is the file opened when `database` is not open yet; empty means the process-wide
    // database path (DatabasePath()).
    explicit CBatchSet(kvCDatabase* database, std::string connect = {});

    std::string m_Account;
    std::string m_AccountSource;
    std::string m_Address;
    std::string m_Arrival;
    std::string m_AuthAmount;
    std::string m_AuthCode;
    std::string m_AVSResult;
    std::string m_BatchNo;
    std::string m_CardType;
    std::string m_CashBackAmount;
    std::string m_CheckData;
    std::string m_ClientAddress;
    std::string m_CustomerCode;
    std::string m_CVVResult;
    std::string m_Departure;
    std::string m_Expiration;
    std::string m_FreeText;
    std::string m_GratuityAmount;
    std::int32_t m_Id = 0;
    std::string m_InvoiceNo;
    std::uint8_t m_Is250 = 0;
    std::uint8_t m_IsHeld = 0;
    std::uint8_t m_IsOpen = 0;
    std::string m_Memo;
    std::string m_NetDate;
    std::string m_NetTime;
    std::string m_OperatorId;
    std::time_t m_PostDate;
    std::time_t m_PostTime;
    std::string m_PS2000Data;
    std::string m_PurchaseAmount;
    std::string m_Reference;
    std::string m_Response;
    std::string m_Sequence;
    std::string m_SettleData;
    std::string m_Status;
    std::string m_TaxAmount;
    std::string m_TraceData;
    std::string m_TranAmount;
    std::string m_TranCode;
    std::time_t m_TransDateTime;
    std::string m_ZipCode;
    std::string m_eAccount;
    std::string m_eExpiration;

protected:
    std::string GetDefaultConnect() override;
    std::string GetDefaultSQL() override { return "[Batch]"; }
    void DoFieldExchange(kvFieldExchange* pFX) override;

private:
    std::string connect_;
};

}  // namespace vendrix
