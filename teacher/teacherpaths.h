#pragma once

#include <QString>

// The teacher data directory and its files: fixed paths, not configurable.
namespace teacherpaths {

inline const QString DataDir = QStringLiteral("/opt/zorvik-teacher");
inline const QString Address = DataDir + QStringLiteral("/address");
inline const QString Status = DataDir + QStringLiteral("/status");
inline const QString Page = DataDir + QStringLiteral("/index.html");
inline const QString Pictures = DataDir + QStringLiteral("/img/");

} // namespace teacherpaths
