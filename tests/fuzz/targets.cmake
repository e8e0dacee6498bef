# pm_fuzz_target(NAME SOURCES <core .cpp files, from the repository root> LIBS <targets>)
pm_fuzz_target(text SOURCES core/text.cpp LIBS ICU::uc ICU::i18n ICU::data)
pm_fuzz_target(safe_name SOURCES core/organize/safe_name.cpp core/naive_time.cpp core/text.cpp LIBS ICU::uc ICU::i18n ICU::data fmt::fmt)
pm_fuzz_target(source_names SOURCES core/sources/names.cpp platform/linux/mountinfo.cpp core/volume_key.cpp core/text.cpp LIBS ICU::uc ICU::i18n ICU::data)
