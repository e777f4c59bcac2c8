// The Rasterel kit glue: the PDF rasteriser, loaded by name at start-up when present.
#pragma once

// 1 when the kit is loaded and 1 <= dpi <= 400, else 0.
int pdfraster_dpi_valid(int dpi);
