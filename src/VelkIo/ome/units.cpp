/*
 * Supplies the tables that translate between unit enumerators and the symbols OME-XML writes, one
 * each for length, time and frequency. They pair enumerators with text and nothing more: scale
 * lies in the enumerator values, so converting a quantity does not consult them. Each map()
 * returns a reference to its own static table, which stays valid until program exit.
 */
#include "VelkIo/ome/units.hpp"

using OME::Frequency;
using OME::Length;
using OME::Time;

const JSON::String_Table<Length>& JSON::String_Cast<Length, 0>::map() {
  // Built on the first call, once even if several threads arrive together. "pixel" and "reference
  // frame" have symbols here but no factor, so 5 pixel has text yet no value in metres.
  static const Table table{
      {Length::meter, "m"},
      {Length::exameter, "Em"},
      {Length::petameter, "Pm"},
      {Length::terameter, "Tm"},
      {Length::gigameter, "Gm"},
      {Length::megameter, "Mm"},
      {Length::kilometer, "km"},
      {Length::hectometer, "hm"},
      {Length::decameter, "dam"},
      {Length::decimeter, "dm"},
      {Length::centimeter, "cm"},
      {Length::millimeter, "mm"},
      {Length::micrometer, "\u00b5m"},
      {Length::nanometer, "nm"},
      {Length::picometer, "pm"},
      {Length::femtometer, "fm"},
      {Length::attometer, "am"},
      {Length::pixel, "pixel"},
      {Length::reference_frame, "reference frame"},
  };
  return table;
}

const JSON::String_Table<Time>& JSON::String_Cast<Time, 0>::map() {
  // Case matters: "Ms" is 1000000 s and "ms" a thousandth. "min" carries code 60, so 2 min gives 2
  // * 60 = 120 s.
  static const Table table{
      {Time::second, "s"},
      {Time::exasecond, "Es"},
      {Time::petasecond, "Ps"},
      {Time::terasecond, "Ts"},
      {Time::gigasecond, "Gs"},
      {Time::megasecond, "Ms"},
      {Time::kilosecond, "ks"},
      {Time::hectosecond, "hs"},
      {Time::decasecond, "das"},
      {Time::decisecond, "ds"},
      {Time::centisecond, "cs"},
      {Time::millisecond, "ms"},
      {Time::microsecond, "\u00b5s"},
      {Time::nanosecond, "ns"},
      {Time::picosecond, "ps"},
      {Time::femtosecond, "fs"},
      {Time::attosecond, "as"},
      {Time::minute, "min"},
      {Time::hour, "h"},
      {Time::day, "d"},
  };
  return table;
}

const JSON::String_Table<Frequency>& JSON::String_Cast<Frequency, 0>::map() {
  // Here too case alone separates "MHz" from "mHz" and "PHz" from "pHz".
  static const Table table{
      {Frequency::hertz, "Hz"},
      {Frequency::exahertz, "EHz"},
      {Frequency::petahertz, "PHz"},
      {Frequency::terahertz, "THz"},
      {Frequency::gigahertz, "GHz"},
      {Frequency::megahertz, "MHz"},
      {Frequency::kilohertz, "kHz"},
      {Frequency::hectohertz, "hHz"},
      {Frequency::decahertz, "daHz"},
      {Frequency::decihertz, "dHz"},
      {Frequency::centihertz, "cHz"},
      {Frequency::millihertz, "mHz"},
      {Frequency::microhertz, "\u00b5Hz"},
      {Frequency::nanohertz, "nHz"},
      {Frequency::picohertz, "pHz"},
      {Frequency::femtohertz, "fHz"},
      {Frequency::attohertz, "aHz"},
  };
  return table;
}
