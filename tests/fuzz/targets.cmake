# pm_fuzz_target(NAME SOURCES <core .cpp files, from the repository root> LIBS <targets>)
pm_fuzz_target(text SOURCES core/text.cpp LIBS ICU::uc ICU::i18n ICU::data)
pm_fuzz_target(image SOURCES core/image/format.cpp core/image/bmp.cpp)
