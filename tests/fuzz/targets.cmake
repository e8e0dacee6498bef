# pm_fuzz_target(NAME SOURCES <core .cpp files, from the repository root> LIBS <targets>)
pm_fuzz_target(text SOURCES core/text.cpp LIBS ICU::uc ICU::i18n ICU::data)
pm_fuzz_target(zip SOURCES core/zip/reader.cpp core/text.cpp LIBS ZLIB::ZLIB ICU::uc ICU::i18n ICU::data)
pm_fuzz_target(side_index SOURCES core/sidestore/index.cpp)
