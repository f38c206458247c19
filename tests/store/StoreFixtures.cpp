/*
 * Lists a folder in sorted order for the tests, because readdir returns entries in no fixed order.
 */
#include "StoreFixtures.h"

#include <algorithm>
#include <dirent.h>

namespace StoreFixtures {

std::vector<std::string> namesIn(const std::string &folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, like an empty one.
    if (DIR *d = ::opendir(folder.c_str())) {
        while (dirent *e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace StoreFixtures
