/*
 * Maps a table class's bound members to SQL rows. BindFields collects the members once, and each
 * open clears the state through Reset. OpenTable and OpenSQL build the statement and read the
 * first row into row_. MoveNext either steps through bufferedRows_ or builds a keyset and re-reads
 * each row by key. TakeRow marks the row current and CopyRowToMembers moves it into the members.
 * flags_ records the mode, and Update needs a prior AddNew or Edit, whose snapshot in editBuffer_
 * decides what is written.
 */
#include "db/kvCRecordset.h"

#include <cctype>

#include "db/kvCDBException.h"
#include "db/kvGuarded.h"
#include "db/kvDate.h"
#include "db/kvException.h"
#include "db/kvText.h"
#include "platform/Money.h"
#include "platform/Text.h"

namespace vendrix {

namespace {

// "BATCH.PurchaseAmount" / "[PurchaseAmount]" -> "purchaseamount"
std::string ColumnKey(std::string_view name) {
    std::string plain = kvtext::PlainName(name);
    // The part after the last dot drops any table prefix, and it goes through PlainName again so a
    // bracketed column after the prefix is keyed like a bare name.
    const std::size_t dot = plain.rfind('.');
    if (dot != std::string::npos) plain = kvtext::PlainName(plain.substr(dot + 1));
    return kvtext::LowerCase(plain);
}

}  // namespace

kvCRecordset::kvCRecordset(kvCDatabase* database) : m_pDatabase(database) {}

kvCRecordset::~kvCRecordset() = default;

bool kvCRecordset::IsOpen() const { return m_pDatabase != nullptr && m_pDatabase->IsOpen(); }

// A recordset with no database always reads as at its end.
bool kvCRecordset::IsEOF() const { return (flags_ & kEndOfData) != 0 || m_pDatabase == nullptr; }

// The database is opened lazily with the table class's connect string. An empty string, or a
// kvCDBException from Open, gives false, which is how Open can fail without throwing.
bool kvCRecordset::EnsureDatabaseOpen() {
    if (m_pDatabase == nullptr) return false;
    if (m_pDatabase->IsOpen()) return true;
    const std::string connect = GetDefaultConnect();
    if (connect.empty()) return false;
    try {
        m_pDatabase->Open(connect);
    } catch (const kvCDBException&) {
        return false;
    }
    return m_pDatabase->IsOpen();
}

void kvCRecordset::Reset(unsigned keepFlags) {
    // Keeps only the flags named in keepFlags and then marks both before-first and end-of-data, so
    // a recordset with no row reads as BOF and EOF at once. Close and both opens pass 0, which
    // clears every mode.
    flags_ = (flags_ & keepFlags) | kBeforeFirst | kEndOfData;
    editBuffer_.reset();
    row_.Clear();
    keyColumn_.clear();
    currentKey_.reset();
    keysetBuilt_ = false;
    keyset_.clear();
    keysetIndex_ = -1;
    bufferedRows_.clear();
    bufferedNext_ = 0;
    columnTypes_.reset();
    aliases_.clear();
    // Clearing reads_ forces CopyRowToMembers to work out the read plan again for the next
    // statement's column order.
    reads_.clear();
}

void kvCRecordset::Close() { Reset(0); }

// Runs DoFieldExchange only while fields_ is empty. A count mismatch clears fields_ again, so
// every later call repeats the check and throws again. An m_nFields of 0 skips the check.
void kvCRecordset::BindFields() {
    if (!fields_.empty()) return;
    kvFieldExchange fx;
    DoFieldExchange(&fx);
    fields_ = fx.Fields();
    if (m_nFields != 0 && static_cast<std::size_t>(m_nFields) != fields_.size()) {
        const std::size_t bound = fields_.size();
        fields_.clear();
        throw kvCDBException("The recordset declares " + std::to_string(m_nFields) + " fields but binds " +
                             std::to_string(bound) + ".");
    }
}

// Joins the bound column texts with bare commas in binding order, e.g. "[Id],[Name]". This order
// is the index order that Snapshot, Restore and UpdateEdit share.
std::string kvCRecordset::BoundColumns() const {
    std::string columns;
    for (const auto& f : fields_) {
        if (!columns.empty()) columns += ",";
        columns += f.column;
    }
    return columns;
}

std::string kvCRecordset::TableName() { return kvtext::PlainName(GetDefaultSQL()); }

void kvCRecordset::LoadColumnTypes(const std::string& table) {
    columnTypes_.reset();
    if (table.empty()) return;
    // The type map may come back null; IsMoney then treats every column as non-money.
    columnTypes_ = m_pDatabase->GetColumnTypes(table);
}

// Example: "SELECT sum(PurchaseAmount) AS [Total] FROM BATCH" gives rest "PurchaseAmount) AS
// [Total] FROM BATCH". That is cut at " FROM " to "PurchaseAmount) AS [Total]". The expression
// becomes "PurchaseAmount" and aliases_["total"] = "PurchaseAmount". A sum( with no " as " before
// the next comma or FROM is skipped.
void kvCRecordset::RegisterSumAliases(const std::string& sql) {
    for (std::size_t p = kvtext::FindNoCase(sql, "sum("); p != std::string::npos;
         p = kvtext::FindNoCase(sql, "sum(", p + 4)) {
        const std::string_view rest = std::string_view(sql).substr(p + 4);
        const std::size_t comma = rest.find(',');
        const std::size_t from = kvtext::FindNoCase(rest, " from ");
        const std::string_view part = rest.substr(0, std::min(comma, from));
        const std::size_t as = kvtext::FindNoCase(part, " as ");
        if (as == std::string_view::npos) continue;
        std::string expression = Trim(part.substr(0, as));
        // Only one closing parenthesis is dropped, the one that closes sum(.
        if (!expression.empty() && expression.back() == ')') expression.pop_back();
        std::string alias;
        for (char c : Trim(part.substr(as + 4))) {
            if (c != '[' && c != ']' && c != ',') alias += c;
        }
        if (!alias.empty()) aliases_[kvtext::LowerCase(alias)] = Trim(expression);
    }
}

// A name that is not a table column is tried as a sum alias, whose expression is looked up
// instead. Only a declared type equal to "money" (any case, trimmed) counts, so "varchar (50)"
// does not.
bool kvCRecordset::IsMoney(std::string_view column) const {
    if (!columnTypes_) return false;
    const kvCDatabase::ColumnTypes& types = *columnTypes_;
    std::string key = ColumnKey(column);
    auto type = types.find(key);
    if (type == types.end()) {
        auto alias = aliases_.find(key);
        if (alias == aliases_.end()) return false;
        type = types.find(ColumnKey(alias->second));
        if (type == types.end()) return false;
    }
    return kvtext::EqualsNoCase(Trim(type->second), "money");
}

void kvCRecordset::CopyRowToMembers() {
    // reads_ is empty after Reset, so the plan is built at the first row of each open, and IsMoney
    // is asked once per field rather than once per row.
    if (reads_.size() != fields_.size()) {
        reads_.clear();
        reads_.reserve(fields_.size());
        for (const auto& field : fields_) {
            FieldRead read;
            read.name = kvtext::PlainName(field.column);
            read.money = IsMoney(read.name);
            reads_.push_back(std::move(read));
        }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const auto& field = fields_[i];
        FieldRead& read = reads_[i];
        // The same statement gives every row the same columns, so the place found for the
        // first row is where Find would look; it is used only while the name there agrees.
        const kvVariant* value = nullptr;
        if (read.at < row_.Size() && kvtext::EqualsNoCase(row_.NameAt(read.at), read.name)) {
            value = &row_.ValueAt(read.at);
        } else {
            // The search stops at the first name that matches and stores its place as the hint for
            // the following rows.
            for (std::size_t at = 0; at < row_.Size() && value == nullptr; ++at) {
                if (kvtext::EqualsNoCase(row_.NameAt(at), read.name)) {
                    value = &row_.ValueAt(at);
                    read.at = at;
                }
            }
        }
        // A bound column absent from the row leaves its member holding the previous value.
        if (value == nullptr) continue;
        std::visit(
            [&](auto* member) {
                using T = std::remove_pointer_t<decltype(member)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    *member = read.money ? Money::NormalizeColumnText(value->AsText()) : value->AsText();
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    *member = static_cast<std::int32_t>(value->AsInteger());
                } else if constexpr (std::is_same_v<T, std::uint8_t>) {
                    *member = static_cast<std::uint8_t>(value->AsInteger());
                } else {
                    // A NULL or unreadable date reads as "no value" rather than keeping the
                    // previous row's date.
                    std::time_t seconds = kvNullDate;
                    // Only a text value is parsed. Any other type, NULL included, keeps
                    // kvNullDate, and a failed parse also gives kvNullDate whatever Parse left in
                    // seconds.
                    if (value->GetType() == kvVariant::Type::String && !kvDate::Parse(value->AsText(), seconds)) {
                        seconds = kvNullDate;
                    }
                    *member = seconds;
                }
            },
            field.member);
    }
}

// Empty when the table has no single key column or the row's key is NULL.
std::optional<std::int64_t> kvCRecordset::RowKey() const {
    if (keyColumn_.empty()) return std::nullopt;
    const kvVariant* value = row_.Find(kvtext::PlainName(keyColumn_));
    if (value == nullptr || value->IsEmpty()) return std::nullopt;
    return value->AsInteger();
}

void kvCRecordset::TakeRow(bool copyToMembers) {
    flags_ |= kHasRow;
    flags_ &= ~(kBeforeFirst | kEndOfData);
    // Direct-SQL mode passes false, so its rows are reached only through GetFieldValue.
    if (copyToMembers) CopyRowToMembers();
}

bool kvCRecordset::Open() { return OpenTable(false); }

bool kvCRecordset::OpenReadOnly() { return OpenTable(true); }

bool kvCRecordset::OpenTable(bool readOnly) {
    Reset(0);
    if (readOnly) flags_ |= kReadOnly;
    if (!EnsureDatabaseOpen()) return false;
    BindFields();
    if (fields_.empty()) throw kvCDBException("The recordset has no bound fields.");
    const std::string table = GetDefaultSQL();
    // Example: fields [Id],[Name], table "[Batch]", filter "IsOpen = ?" and sort "[Id]" give
    // "SELECT [Id],[Name] FROM [Batch] WHERE IsOpen = ? ORDER BY [Id]".
    std::string sql = "SELECT " + BoundColumns() + " FROM " + table;
    if (!m_strFilter.empty()) sql += " WHERE " + m_strFilter;
    if (!m_strSort.empty()) sql += " ORDER BY " + m_strSort;
    // The match needs a space on each side, so a "group by" at the very start or end of the text,
    // or set off by other whitespace, is not caught.
    if (kvtext::FindNoCase(sql, " group by ") != std::string::npos) flags_ |= kAggregate;

    LoadColumnTypes(TableName());
    // The key is looked up only for the keyset mode. A composite or missing key leaves keyColumn_
    // empty, so a later MoveNext or edit Update throws.
    if ((flags_ & (kAggregate | kReadOnly)) == 0) {
        const auto keys = m_pDatabase->GetPrimaryKey(TableName());
        if (keys.size() == 1) keyColumn_ = "[" + keys.front() + "]";
    }
    auto statement = m_pDatabase->Query(sql, m_FilterParams);
    // Aggregate and read-only results are fetched whole here, and the statement is released before
    // the first row is used.
    if ((flags_ & (kAggregate | kReadOnly)) != 0) {
        kvGuarded([&] {
            kvStructure row;
            while (statement->Fetch(row)) bufferedRows_.push_back(row);
        });
        statement.reset();
        if (!bufferedRows_.empty()) {
            row_ = bufferedRows_[0];
            bufferedNext_ = 1;
            TakeRow(true);
        }
        return true;
    }
    const bool gotRow = kvGuarded([&] { return statement->Fetch(row_); });
    statement.reset();  // ends the read at once: MoveNext re-reads by key, so no lock is kept
    if (gotRow) {
        TakeRow(true);
        // The first row's key lets the first MoveNext skip that row when it is still first in the
        // keyset.
        currentKey_ = RowKey();
    }
    return true;
}

bool kvCRecordset::OpenSQL(const std::string& sql, const std::vector<kvVariant>& params) {
    Reset(0);
    if (!EnsureDatabaseOpen()) return false;
    flags_ |= kDirectSQL;
    if (kvtext::FindNoCase(sql, " group by ") != std::string::npos) flags_ |= kAggregate;
    // Example: "SELECT Count(*) AS [Count] FROM BATCH WHERE IsOpen = 1" gives start at "BATCH",
    // and end stops at the space, so column types come from BATCH. Only the word after the first "
    // from " is used.
    const std::size_t from = kvtext::FindNoCase(sql, " from ");
    if (from != std::string::npos) {
        std::size_t start = from + 6;
        while (start < sql.size() && sql[start] == ' ') ++start;
        std::size_t end = start;
        while (end < sql.size() && !std::isspace(static_cast<unsigned char>(sql[end])) && sql[end] != ',' &&
               sql[end] != ')' && sql[end] != ';') {
            ++end;
        }
        LoadColumnTypes(kvtext::PlainName(sql.substr(start, end - start)));
    }
    RegisterSumAliases(sql);
    auto statement = m_pDatabase->Query(sql, params);
    kvGuarded([&] {
        kvStructure row;
        while (statement->Fetch(row)) bufferedRows_.push_back(row);
    });
    statement.reset();
    if (!bufferedRows_.empty()) {
        row_ = bufferedRows_[0];
        bufferedNext_ = 1;
        // The members are not touched here; the row is read through GetFieldValue.
        TakeRow(false);
    }
    return true;
}

void kvCRecordset::BuildKeyset() {
    if (keyColumn_.empty()) throw kvCDBException("The table has no single-column primary key to move by.");
    // Uses the same filter, sort and parameters as OpenTable, so the keys come in the order the
    // open saw its first row.
    std::string sql = "SELECT " + keyColumn_ + " FROM " + GetDefaultSQL();
    if (!m_strFilter.empty()) sql += " WHERE " + m_strFilter;
    if (!m_strSort.empty()) sql += " ORDER BY " + m_strSort;
    auto statement = m_pDatabase->Query(sql, m_FilterParams);
    kvGuarded([&] {
        kvStructure row;
        while (statement->Fetch(row)) keyset_.push_back(row.ValueAt(0).AsInteger());
    });
    keysetBuilt_ = true;
}

bool kvCRecordset::ReadRowByKey(std::int64_t key) {
    const std::string sql = "SELECT " + BoundColumns() + " FROM " + GetDefaultSQL() + " WHERE " + keyColumn_ + "=?";
    auto statement = m_pDatabase->Query(sql, {kvVariant(key)});
    // False when no row has this key any more, e.g. one deleted after the keyset was taken.
    return kvGuarded([&] { return statement->Fetch(row_); });
}

void kvCRecordset::MoveNext() {
    if (!IsOpen()) return;
    // Moving drops the snapshot without restoring it, so members changed under AddNew or Edit keep
    // their new values.
    editBuffer_.reset();
    flags_ &= ~(kEditMode | kAddMode);
    if ((flags_ & (kDirectSQL | kAggregate | kReadOnly)) != 0) {
        if (bufferedNext_ < bufferedRows_.size()) {
            row_ = bufferedRows_[bufferedNext_++];
            // Aggregate and read-only rows go to the members; direct-SQL rows do not.
            TakeRow((flags_ & kDirectSQL) == 0);
        } else {
            row_.Clear();
            flags_ &= ~kHasRow;
            flags_ |= kEndOfData;
        }
        return;
    }
    if (!keysetBuilt_) {
        BuildKeyset();
        if (keyset_.empty()) {
            keysetIndex_ = -1;
            row_.Clear();
            flags_ &= ~kHasRow;
            flags_ |= kBeforeFirst | kEndOfData;
            return;
        }
        // Example: keyset {5,7,9} after opening on row 5 starts at index 1 and reads 7. If the
        // opened row was edited out of the filter the keyset starts at 9, say, and index 0 reads
        // it.
        keysetIndex_ = (currentKey_ && *currentKey_ == keyset_.front()) ? 1 : 0;
    } else {
        ++keysetIndex_;
    }
    if (keysetIndex_ >= 0 && static_cast<std::size_t>(keysetIndex_) < keyset_.size()) {
        const std::int64_t key = keyset_[static_cast<std::size_t>(keysetIndex_)];
        // A key whose row cannot be read ends the walk at EOF instead of going on to the next key.
        if (ReadRowByKey(key)) {
            currentKey_ = key;
            TakeRow(true);
            return;
        }
    } else {
        // The index is pinned to the keyset size so later calls stay past the end.
        keysetIndex_ = static_cast<long long>(keyset_.size());
    }
    row_.Clear();
    flags_ &= ~kHasRow;
    flags_ |= kEndOfData;
}

std::vector<kvCRecordset::FieldValue> kvCRecordset::Snapshot() const {
    std::vector<FieldValue> values;
    values.reserve(fields_.size());
    for (const auto& field : fields_) {
        // The values are stored in field order, each as the alternative of its member's type,
        // which Restore and UpdateEdit rely on for std::get.
        std::visit([&](auto* member) { values.emplace_back(*member); }, field.member);
    }
    return values;
}

void kvCRecordset::Restore(const std::vector<FieldValue>& values) {
    // Stops at the shorter list, so a snapshot taken with fewer fields restores only those.
    for (std::size_t i = 0; i < fields_.size() && i < values.size(); ++i) {
        std::visit(
            [&](auto* member) {
                using T = std::remove_pointer_t<decltype(member)>;
                *member = std::get<T>(values[i]);
            },
            fields_[i].member);
    }
}

void kvCRecordset::AddNew() {
    if (!IsOpen()) return;
    if ((flags_ & kReadOnly) != 0) throw kvCDBException("The recordset is read-only.");
    BindFields();
    // The snapshot only gives Update the edit buffer it requires; an add is never compared against
    // it.
    editBuffer_ = Snapshot();
    for (const auto& field : fields_) {
        std::visit(
            [](auto* member) {
                using T = std::remove_pointer_t<decltype(member)>;
                if constexpr (std::is_same_v<T, std::string>) member->clear();
                else if constexpr (std::is_same_v<T, std::int32_t>) *member = kvNullLong;
                else if constexpr (std::is_same_v<T, std::uint8_t>) *member = kvNullByte;
                else *member = kvNullDate;
            },
            field.member);
    }
    flags_ &= ~kEditMode;
    flags_ |= kAddMode;
}

void kvCRecordset::Edit() {
    if (!IsOpen()) return;
    // A second Edit while editing cancels the edit: the members get the snapshot back and no
    // statement runs.
    if ((flags_ & kEditMode) != 0) {
        if (editBuffer_) Restore(*editBuffer_);
        editBuffer_.reset();
        flags_ &= ~kEditMode;
        return;
    }
    // Editing with no current row would write the last row read; refuse it.
    if ((flags_ & kHasRow) == 0 || (flags_ & (kAggregate | kDirectSQL)) != 0) {
        throw kvCDBException("There is no current row to edit.");
    }
    if ((flags_ & kReadOnly) != 0) throw kvCDBException("The recordset is read-only.");
    BindFields();
    editBuffer_ = Snapshot();
    flags_ &= ~kAddMode;
    flags_ |= kEditMode;
}

namespace {
// The parameter for a member: its pseudo-null becomes NULL.
template <typename T>
kvVariant ParameterOf(const T& value) {
    // An empty string is sent as NULL as well, so an empty text is written the same way as a
    // missing one.
    if constexpr (std::is_same_v<T, std::string>) return value.empty() ? kvVariant() : kvVariant(value);
    else if constexpr (std::is_same_v<T, std::int32_t>) return value == kvNullLong ? kvVariant() : kvVariant(value);
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return value == kvNullByte ? kvVariant() : kvVariant(static_cast<int>(value));
    else return value == kvNullDate ? kvVariant() : kvVariant::DateTime(value);
}
}  // namespace

// Only members that are not pseudo-null are inserted. Example: with only Name set, this gives
// "INSERT INTO [Batch] ([Name]) VALUES (?)", and if none is set, "INSERT INTO [Batch] DEFAULT
// VALUES".
bool kvCRecordset::UpdateAdd() {
    std::string columns;
    std::string values;
    std::vector<kvVariant> params;
    for (const auto& field : fields_) {
        kvVariant param = std::visit([](auto* member) { return ParameterOf(*member); }, field.member);
        if (param.IsEmpty()) continue;
        if (!columns.empty()) {
            columns += ",";
            values += ",";
        }
        columns += field.column;
        values += "?";
        params.push_back(std::move(param));
    }
    const std::string table = GetDefaultSQL();
    const std::string sql = columns.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                                            : "INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")";
    // True only when exactly one row was inserted.
    return m_pDatabase->ExecuteWithParams(sql, params) == 1;
}

// Each member is compared with its snapshot by index. Example: only Name changed on row 7 gives
// "UPDATE [Batch] SET [Name]=? WHERE [Id]=?" with parameters {name, 7}, the key last to match the
// last placeholder.
bool kvCRecordset::UpdateEdit() {
    std::string set;
    std::vector<kvVariant> params;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const bool changed = std::visit(
            [&](auto* member) {
                using T = std::remove_pointer_t<decltype(member)>;
                return *member != std::get<T>((*editBuffer_)[i]);
            },
            fields_[i].member);
        if (!changed) continue;
        if (!set.empty()) set += ",";
        set += fields_[i].column + "=?";
        params.push_back(std::visit([](auto* member) { return ParameterOf(*member); }, fields_[i].member));
    }
    if (set.empty()) return false;
    // The key is checked only after something changed, so an unchanged edit on a keyless table
    // still returns false without throwing.
    if (keyColumn_.empty() || !currentKey_) throw kvCDBException("The current row has no key to update by.");
    params.emplace_back(*currentKey_);
    const std::string sql = "UPDATE " + GetDefaultSQL() + " SET " + set + " WHERE " + keyColumn_ + "=?";
    return m_pDatabase->ExecuteWithParams(sql, params) == 1;
}

bool kvCRecordset::Update() {
    // Update without a preceding AddNew or Edit does nothing and returns false.
    if (!IsOpen() || fields_.empty() || !editBuffer_) return false;
    const unsigned mode = flags_ & (kAddMode | kEditMode);
    if (mode == 0) return false;
    // The mode ends with this call whatever its outcome.
    struct EndMode {
        kvCRecordset& set;
        ~EndMode() {
            set.flags_ &= ~(kAddMode | kEditMode);
            set.editBuffer_.reset();
        }
    } endMode{*this};
    return (mode & kAddMode) != 0 ? UpdateAdd() : UpdateEdit();
}

bool kvCRecordset::GetFieldValue(std::string_view column, std::string& value) const {
    if ((flags_ & kHasRow) == 0) return false;
    // The name is made plain, so "[Count]" finds the column named Count. IsMoney also resolves sum
    // aliases, so a summed money column reads as two-decimal text.
    const std::string name = kvtext::PlainName(column);
    const kvVariant* found = row_.Find(name);
    if (found == nullptr) throw kvCDBException("The column \"" + name + "\" is not in the result.");
    value = IsMoney(name) ? Money::NormalizeColumnText(found->AsText()) : found->AsText();
    return true;
}

}  // namespace vendrix
