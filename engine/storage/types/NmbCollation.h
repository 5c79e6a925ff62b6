// Collations: how two texts of a string type compare.
//
// "NimbraDB" (also taken when no name is given) is the engine's own
// collation: locale id 512, ligature- and accent-sensitive, case-insensitive.
// It compares character by character on code points: "^" counts as a blank,
// DEL sorts after everything, "ß" counts as "ss" unless ligature-sensitive,
// characters of the upper half of Windows-1252 are reduced to their base
// letter through the engine's accent table (remembering where the first one
// stood, which decides between otherwise equal texts when accent-sensitive),
// and both sides are upper-cased unless case-sensitive.
//
// Any other name is a locale name with the optional suffixes "_CS"/"_CI"
// (case, default insensitive) and then "_AS"/"_AI" (accents, default
// sensitive). The locale is found among ICU's locales by its identifier
// ("de_DE"), its English name ("German (Germany)") or its English language
// name ("German"), and compared by an ICU collator of the matching strength.
//
// Collation objects are created once per name and live for the process;
// comparing is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct UCollator;

namespace nmb {

// String-compare options (a set).
enum TNmbCompareOption : uint8_t {
  tcsCaseSensitive = 1,
  tcsLigatureSensitive = 2,
  tcsAccentSensitive = 4,
};

constexpr int32_t kNmbEngineLocaleId = 512;
constexpr const char* kNmbEngineCollation = "NimbraDB";

class TNmbCollation {
 public:
  // The collation of `name`; "" is the engine's own. An unknown name raises
  // ENmbEngine 138 ("Collation \"%s\" does not exist"), a locale whose
  // collator cannot be created "Locale %d (%s) is not supported on this computer.".
  static const TNmbCollation* Get(std::string_view name);
  static const TNmbCollation* Engine();

  // Only Get creates collations; the tag keeps the constructor to it.
  struct TCreateTag {
   private:
    TCreateTag() = default;
    friend class TNmbCollation;
  };
  TNmbCollation(TCreateTag, std::string name, int32_t localeId, uint8_t options, std::string icuLocale,
                UCollator* collator);
  ~TNmbCollation();
  TNmbCollation(const TNmbCollation&) = delete;
  TNmbCollation& operator=(const TNmbCollation&) = delete;

  const std::string& Name() const { return FName; }
  int32_t LocaleId() const { return FLocaleId; }
  uint8_t Options() const { return FOptions; }
  bool IsEngine() const { return FCollator == nullptr; }
  // The ICU locale of a locale collation; empty for the engine's own.
  const std::string& IcuLocale() const { return FIcuLocale; }

  // <0, 0 or >0. UTF-8 and UTF-16 texts.
  int Compare(std::string_view a, std::string_view b) const;
  int Compare(std::u16string_view a, std::u16string_view b) const;
  // The same with `extraOptions` (TNmbCompareOption bits) added to the
  // collation's own: the engine's collation compares with the union; a
  // locale collation breaks ties left by its collator by code units when the
  // extra options ask for more sensitivity than it has.
  int Compare(std::string_view a, std::string_view b, uint8_t extraOptions) const;
  int Compare(std::u16string_view a, std::u16string_view b, uint8_t extraOptions) const;
  // Whether two single characters are equal under this collation (pattern matching).
  bool CharEquals(char32_t a, char32_t b) const;
  // A character that sorts after every other (upper bounds of prefix ranges).
  char32_t MaximumChar() const;

 private:
  static std::unique_ptr<TNmbCollation> Create(const std::string& name);

  std::string FName;
  int32_t FLocaleId;
  uint8_t FOptions;
  std::string FIcuLocale;
  UCollator* FCollator;  // owned; null for the engine's own collation
};

}  // namespace nmb
