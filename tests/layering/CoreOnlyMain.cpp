// Links a widget-free library whole and checks that no widget library came with it.
#include <QCoreApplication>

#include <link.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    bool widgets = false;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *found) {
            if (std::strstr(info->dlpi_name, "libQt6Widgets") != nullptr)
                *static_cast<bool *>(found) = true;
            return 0;
        },
        &widgets);
    if (widgets) {
        std::fputs("Qt Widgets is linked in\n", stderr);
        return 1;
    }
    return 0;
}
