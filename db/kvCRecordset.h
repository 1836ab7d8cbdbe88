#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/kvCDatabase.h"
#include "db/kvFieldExchange.h"
#include "db/kvStructure.h"
#include "db/kvVariant.h"

namespace vendrix {

// Base of the table classes (CBatchSet, CDTBatchVersionSet). A table class binds one member per
// column in DoFieldExchange (RFX_Text/Long/Byte/Date, in the table's column order), names its
// table in GetDefaultSQL ("[Batch]") and its file in GetDefaultConnect, and sets m_nFields.
//
// Two ways to open:
//  - Open(): "SELECT <bound columns> FROM <table> [WHERE m_strFilter] [ORDER BY m_strSort]".
//    The filter may hold "?" placeholders; m_FilterParams supplies their values in order. Every
//    value that comes from a request goes there, never into the filter text. The first row is
//    copied into the members. MoveNext walks a keyset (the primary keys in filter and sort order,
//    taken at the first MoveNext) and re-reads each row by key, so it sees the row as it is now,
//    changes made through this recordset included. When the current row no longer matches the
//    filter at that moment (it was just edited out of it) the walk starts at the first key,
//    otherwise at the second. A statement containing " group by " (any case) is aggregate mode:
//    rows are taken in statement order, without a keyset, and cannot be edited.
//  - OpenSQL(sql, params): direct-SQL mode for counts and totals ("SELECT Count(*) AS [Count]
//    FROM BATCH WHERE IsOpen = 1"); read with GetFieldValue; members are not touched.
//    Aggregate and direct-SQL results are read whole at open, so no read lock outlives the call.
//
// AddNew sets every member to its pseudo-null; the caller fills some; Update inserts only the
// members that are not pseudo-null, so the others take their schema defaults. Edit snapshots the
// members; Update writes only the members that differ ("UPDATE ... WHERE <key> = ?"), a
// pseudo-null as NULL. Update returns true exactly when one row changed (false, with no
// statement, when an edit changed nothing). Add and edit modes end with Update or a move; a
// second Edit cancels the edit and restores the members.
//
// Money columns (declared type "money") read back as two-decimal text (Money::NormalizeColumnText); so do
// "sum(<money column>) AS [alias]" results in direct-SQL mode.
//
// Failures throw kvCDBException with SQLite's message. Open returns false (no exception) only
// when the database cannot be opened.
//
// Thread contract: a recordset lives on the stack of the thread that owns its kvCDatabase, for
// one job; the database outlives it. No locks.
class kvCRecordset {
public:
    enum Flag : unsigned {
        kHasRow = 1,
        kEditMode = 2,
        kAddMode = 4,
        kAggregate = 8,
        kBeforeFirst = 16,
        kEndOfData = 32,
        kDirectSQL = 64,
        kReadOnly = 128,
    };

    explicit kvCRecordset(kvCDatabase* database);
    virtual ~kvCRecordset();
    kvCRecordset(const kvCRecordset&) = delete;
    kvCRecordset& operator=(const kvCRecordset&) = delete;

    bool Open();
    // As Open, for a job that only reads the rows in order: the whole result is read at open
    // (one statement instead of one per row) and MoveNext walks it as it was then. Edit and
    // AddNew throw.
    bool OpenReadOnly();
    bool OpenSQL(const std::string& sql, const std::vector<kvVariant>& params = {});
    bool Requery() { return Open(); }
    void Close();

    bool IsOpen() const;
    bool IsEOF() const;
    bool IsBOF() const { return (flags_ & kBeforeFirst) != 0; }
    unsigned Flags() const { return flags_; }

    void MoveNext();
    void AddNew();
    void Edit();  // throws when there is no current row
    bool Update();

    // The named column of the current row as text ("[Count]" and "Count" both work), money
    // normalised. False, with `value` untouched, when there is no current row; throws when the
    // row has no such column.
    bool GetFieldValue(std::string_view column, std::string& value) const;

    std::string m_strFilter;                // WHERE condition without the keyword
    std::string m_strSort;                  // ORDER BY list without the keyword
    std::vector<kvVariant> m_FilterParams;  // values of the "?" placeholders in m_strFilter

protected:
    virtual std::string GetDefaultConnect() { return {}; }
    virtual std::string GetDefaultSQL() { return {}; }
    virtual void DoFieldExchange(kvFieldExchange* /*pFX*/) {}

    kvCDatabase* m_pDatabase;  // not owned
    int m_nFields = 0;         // bound field count the table class declares (checked)
    int m_nParams = 0;

private:
    using FieldValue = std::variant<std::string, std::int32_t, std::uint8_t, std::time_t>;

    bool OpenTable(bool readOnly);
    bool EnsureDatabaseOpen();
    void Reset(unsigned keepFlags);
    void BindFields();
    std::string BoundColumns() const;
    std::string TableName();
    void LoadColumnTypes(const std::string& table);
    void RegisterSumAliases(const std::string& sql);
    bool IsMoney(std::string_view column) const;
    void TakeRow(bool copyToMembers);
    void CopyRowToMembers();
    std::optional<std::int64_t> RowKey() const;
    void BuildKeyset();
    bool ReadRowByKey(std::int64_t key);
    std::vector<FieldValue> Snapshot() const;
    void Restore(const std::vector<FieldValue>& values);
    bool UpdateAdd();
    bool UpdateEdit();

    unsigned flags_ = kBeforeFirst | kEndOfData;
    std::vector<kvBoundField> fields_;
    std::optional<std::vector<FieldValue>> editBuffer_;
    kvStructure row_;
    std::string keyColumn_;  // "[Id]"; empty when the table has no single-column key
    std::optional<std::int64_t> currentKey_;
    bool keysetBuilt_ = false;
    std::vector<std::int64_t> keyset_;
    long long keysetIndex_ = -1;
    std::vector<kvStructure> bufferedRows_;  // aggregate, read-only and direct-SQL results
    std::size_t bufferedNext_ = 0;
    std::shared_ptr<const kvCDatabase::ColumnTypes> columnTypes_;  // the database's, shared; may be null
    std::map<std::string, std::string> aliases_;      // lower-case alias -> expression
    // How each bound field is read from a row, worked out at the first row after Reset: its
    // column's plain name, whether that column holds money, and where the row held it (a hint,
    // checked against the name on every row). Spares a search by name per field and row.
    struct FieldRead {
        std::string name;
        bool money = false;
        std::size_t at = 0;
    };
    std::vector<FieldRead> reads_;
};

}  // namespace vendrix
