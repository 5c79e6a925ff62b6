// The flat relation operations of the session interface: the table
// component reaches an open relation through its handle (session and slot).
//
// Results are 16-bit: 0 or a count for success, a negative API code
// otherwise; a handle that names no open relation of a local session gives
// -17 unless stated otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NmbBaseTable.h"
#include "NmbDefinitions.h"
#include "NmbNamedDefs.h"
#include "NmbSessionApi.h"

namespace nmb {

int16_t NmbRltnGetTableInfo(int32_t rltnHdl, TNmbTableInfo& info);
// The record count (a negative count reads as 0); -101 for a bad handle.
int32_t NmbRltnRecordCount(int32_t rltnHdl);
int16_t NmbRltnGetName(int32_t rltnHdl, std::string& name, int32_t textLen, bool fullName);
// Closes the relation with its relation tables; -51 when it is in use.
int16_t NmbRltnClose(int32_t rltnHdl);
// The index names separated by ",", cut to `maxLen` characters.
int16_t NmbRltnGetIndexNames(int32_t rltnHdl, std::string& names, int32_t maxLen);
// 2 for the primary index, 1 for another unique index, 0 otherwise; -16 for
// an unknown name, -32 when the index file cannot be opened.
int16_t NmbRltnGetIndexDesc(int32_t rltnHdl, const std::string& name, std::string& desc, int32_t maxLen, bool readable,
                            bool includeLen);
int16_t NmbRltnGetRealIndexName(int32_t rltnHdl, const std::string& indexName, std::string& realName, int32_t maxLen);
// -18 when the index cannot be made.
int16_t NmbRltnCreateIndex(int32_t rltnHdl, const std::string& name, const std::string& desc, bool mustBeUnique,
                           int32_t capacity, const TNmbIndexProgress& progress = {});
// -16 for an unknown name (the last error cleared), -48 on failure.
int16_t NmbRltnDeleteIndex(int32_t rltnHdl, const std::string& name);
// With a name: that index is rebuilt (-16 for an unknown name); without:
// every index, and those of the relation tables. -100 when a rebuild failed.
int16_t NmbRltnRefreshIndex(int32_t rltnHdl, const std::string& indexName, const TNmbIndexProgress& progress = {});
int16_t NmbRltnGetCheckCount(int32_t rltnHdl);
// Check `index` (from 0); -16 outside 0 to count - 1.
int16_t NmbRltnGetCheckSpec(int32_t rltnHdl, int index, TNmbCheckSpec& spec);
int16_t NmbRltnGetIntegrityRuleCount(int32_t rltnHdl);
// Foreign key `index` (from 1); -10 outside 1 to count.
int16_t NmbRltnGetIntegrityRuleSpec(int32_t rltnHdl, int index, TNmbIntegrityRuleSpec& spec);
int16_t NmbRltnGetRelationTableName(int32_t rltnHdl, const std::string& fieldName, std::string& tableName,
                                    int32_t maxLen);
// -102 on failure, -105 for a bad handle.
int16_t NmbRltnActivateEditLocks(int32_t rltnHdl, bool value);
// Restructures the table from field, key, check and integrity-rule
// descriptions (a positive field number maps that old column); -21 on any
// failure.
int16_t NmbRltnRestructure(int32_t rltnHdl, const TNmbTableInfo& info, const std::string& key,
                           const std::vector<TNmbFieldSpec>& fieldSpecs, const std::vector<TNmbKeySpec>& keySpecs,
                           const std::vector<TNmbCheckSpec>& checkSpecs,
                           const std::vector<TNmbIntegrityRuleSpec>& ruleSpecs, const TNmbProgress& progress = {});

}  // namespace nmb
