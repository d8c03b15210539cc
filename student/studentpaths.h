#pragma once

#include <QString>

// The student data directory and its files: fixed paths, not configurable.
namespace studentpaths {

inline const QString DataDir = QStringLiteral("/opt/zorvik-student");
inline const QString Setting = DataDir + QStringLiteral("/setting");
inline const QString Pictures = DataDir + QStringLiteral("/img/");
inline const QString ErrorPicture = Pictures + QStringLiteral("error.png");

} // namespace studentpaths
