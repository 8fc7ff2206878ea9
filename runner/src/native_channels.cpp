/*
 * Decodes a path from UTF-8 bytes, with the empty string as its failure result.
 */
#include "native_channels.h"

#include <QStringDecoder>

namespace halvyn::runner {

QString strictUtf8Path(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return {};
  // The flag keeps a leading byte order mark, which the decoder would otherwise drop.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
  QString out = decoder(QByteArrayView(text.data(), qsizetype(text.size())));
  if (decoder.hasError()) return {};
  return out;
}

}  // namespace halvyn::runner
