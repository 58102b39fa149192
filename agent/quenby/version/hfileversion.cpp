// Version-resource reader on Win32: the plain reader of the image file where it can decide,
// the system's GetFileVersionInfoW where it cannot (see version_file_win.h; both in
// version_file_win.cpp). Both give the texts by the same rules of lookup order and fallback.
// Asked through the cache of images already read (version_cache.h).
// Only in Quenby.dll: the fake host defines HFileVersion::get itself.
#include "agent/quenby/version/version_cache.h"
#include "quenby/hfileversion.h"

int HFileVersion::get(const HString& path) {
    HString* const fields[] = {&version_text_1, &version_text_2, &file_description, &product_name,
                               &company_name,   &internal_name,  &original_filename};
    for (HString* f : fields) {
        f->clear();
    }
    version_flag = 0;
    if (!path.not_empty()) {
        return -1;
    }

    quenby::VersionTexts texts;
    if (quenby::cached_version_texts(path.wc_str(), texts) != quenby::VersionRead::found) {
        return -1;
    }
    version_flag = 1;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        *fields[i] = HString::from_u16(texts[i]);
    }
    return 0;
}
