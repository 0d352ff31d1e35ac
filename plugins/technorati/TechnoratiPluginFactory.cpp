#include "TechnoratiPluginFactory.h"

#include "TechnoratiSub.h"

#include <memory>

QObject *TechnoratiPluginFactory::newInstance()
{
    auto instance = std::make_unique<TechnoratiSub>();
    if (!instance->init())
        return nullptr;
    return instance.release();
}
