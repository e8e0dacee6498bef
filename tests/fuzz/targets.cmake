# pm_fuzz_target(NAME SOURCES <core .cpp files, from the repository root> LIBS <targets>)
pm_fuzz_target(text SOURCES core/text.cpp LIBS ICU::uc ICU::i18n ICU::data)
pm_fuzz_target(scrub SOURCES core/scrub.cpp core/text.cpp LIBS ICU::uc ICU::i18n ICU::data)
pm_fuzz_target(paths SOURCES core/paths.cpp core/text.cpp LIBS ICU::uc ICU::i18n ICU::data)
