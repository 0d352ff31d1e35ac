// A test whose downloads land in a temporary folder of its own, named by the downloadFolder setting.
#pragma once

#include "RASettings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

class DownloadFolderTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), m_folder.path());
    }
    QString path(const QString &name) const { return m_folder.path() + QLatin1Char('/') + name; }
    QTemporaryDir m_folder;
};
