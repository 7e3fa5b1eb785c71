/*
 * Gives texts from a table loaded from the string file, or the caller's English where it has none.
 * One shared object serves the program: Tr asks Current, and SetCurrent replaces what Current
 * refers to. A lookup moves the table's position and may extend missing_ although it is const, and
 * no lock guards this, so keep lookups on one thread.
 */
#include "texts.h"

#include "xml/strings.h"

namespace q63::gui {

namespace {
std::shared_ptr<Texts>& CurrentTexts() {
  static std::shared_ptr<Texts> texts = std::make_shared<Texts>();
  return texts;
}
}  // namespace

Texts::Texts() = default;

Texts::Texts(platform::CodePages& codePages, const QString& path)
    : table_(std::make_unique<xml::StringTable>(codePages)) {
  table_->LoadStringFile(path.toStdU16String());
}

Texts::~Texts() = default;

QString Texts::operator()(const char* section, const char* key, const char* fallback) const {
  if (table_) {
    const std::u16string s = QString::fromLatin1(section).toStdU16String();
    const std::u16string k = QString::fromLatin1(key).toStdU16String();
    // Lookups move the document's position, so they are made one at a time.
    std::u16string text = table_->LookupString(s, k);
    // An empty text in the file counts as missing too.
    if (!text.empty()) return QString::fromStdU16String(text);
    const QString name = QString::fromLatin1(section) + "/" + QString::fromLatin1(key);
    if (!missing_.contains(name)) missing_.push_back(name);
  }
  return QString::fromUtf8(fallback);
}

const Texts& Texts::Current() {
  return *CurrentTexts();
}

void Texts::SetCurrent(std::shared_ptr<Texts> texts) {
  // A null pointer is ignored, so Current can dereference without a test.
  if (texts) CurrentTexts() = std::move(texts);
}

QString Tr(const char* section, const char* key, const char* fallback) {
  return Texts::Current()(section, key, fallback);
}

}  // namespace q63::gui
