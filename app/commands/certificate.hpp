// The certificate and receipt panel's figures: card_statistics for the
// current job with the picked plans' savings, and the two short lists of
// English sentences the page shows beside them. Only reads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/card_inputs.hpp"
#include "app/dispatcher.hpp"

namespace pm::app {

// A byte count in decimal units: "512 B", "1 KB", "2.5 MB", "25 MB",
// "1.50 GB", "15.0 GB", "1.23 TB".
std::string certificate_size_text(std::uint64_t bytes);
// Whole US cents as "$1,234" or "$1,234.05".
std::string certificate_price_text(std::uint64_t cents);

// Four lines, and a fifth for savings above 0.
std::vector<std::string> receipt_lines(const CertificateFigures& f);
// Four lines, and one more when files were set aside.
std::vector<std::string> certificate_lines(const CertificateFigures& f);

// Registers `certificate`.
void register_certificate_commands(CommandTable& table);

}  // namespace pm::app
