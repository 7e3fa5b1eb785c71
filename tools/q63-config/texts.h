// The window's texts: looked up in "String.xml" beside the program, section and key as
// the service's own lookup reads them, with an English text where the file has none.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace q63::platform {
class CodePages;
}
namespace q63::xml {
class StringTable;
}

namespace q63::gui {

class Texts {
 public:
  // No file: every text is its English fallback.
  Texts();
  // Loads the string file at `path` through `codePages`.
  Texts(platform::CodePages& codePages, const QString& path);
  ~Texts();

  QString operator()(const char* section, const char* key, const char* fallback) const;
  // "SECTION/Key" of each text looked up but missing from the file, in order.
  const QStringList& missing() const { return missing_; }

  // The texts of the running program (set once in main; a default Texts until then).
  static const Texts& Current();
  static void SetCurrent(std::shared_ptr<Texts> texts);

 private:
  std::unique_ptr<xml::StringTable> table_;
  mutable QStringList missing_;
};

// Shorthand for Texts::Current()(section, key, fallback).
QString Tr(const char* section, const char* key, const char* fallback);

}  // namespace q63::gui
