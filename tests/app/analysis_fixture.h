// The lists the history, statistics and comparison tests share: an alpine
// sector with three lists of season 2025 (base 3000, list 1 3001, list 2
// 3002) and list 5 of season 2024 (2905), and competitors in some of them.
//
//   id nation gender  3000 (base)     3001        3002 (current)   2905
//   1  AUT    L       DH 30.00 rk10   DH 25 rk8   SL 40.00 rk12    DH 40 rk15
//                     SL 50.00 rk20   SL 45.5 rk18                 SL 55 rk25
//   2  AUT    M       DH 20.00 rk5                DH 15.00 rk3
//   3  SUI    M       DH 10.00 rk2                DH 12.00 rk4
//   4  SUI    W       DH 60.00 rk40               DH 29.00 rk20
//   5  FRA    L                                   DH  5.00 rk1
//   6  ITA    M                                                    DH 80 rk50
#pragma once

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QStringList>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "OlmLists.h"
#include "OlmTestApp.h"
#include "TempDir.h"
#include "umainlogic.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join('|').toStdString() << ']'; }

namespace olmtest {

inline void FillAlpine() {
  using nmbtest::AddCompetitor;
  using nmbtest::AddList;
  using nmbtest::AddPoints;
  const std::string a = "Pistorae";
  AddList(a, 2905, 2024, 5, "5th FIS points list 2023/24");
  AddList(a, 3000, 2025, 0, "Base list for season 2025");
  AddList(a, 3001, 2025, 1, "1st FIS points list 2024/25");
  AddList(a, 3002, 2025, 2, "2nd FIS points list 2024/25");
  AddCompetitor(a, 1, "AL", 500011, "Alpha", "Ann", "L", "1990-02-03", "AUT");
  AddCompetitor(a, 2, "AL", 500022, "Beta", "Bob", "M", "", "AUT");
  AddCompetitor(a, 3, "AL", 500033, "Gamma", "Cid", "M", "1995-05-05", "SUI");
  AddCompetitor(a, 4, "AL", 500044, "Delta", "Dia", "W", "1996-06-06", "SUI");
  AddCompetitor(a, 5, "AL", 500055, "Eps", "Eve", "L", "2001-01-01", "FRA");
  AddCompetitor(a, 6, "AL", 500066, "Zeta", "Zed", "M", "1980-01-01", "ITA");
  AddPoints(a, 3000, 1, {{1, "30.00", 10}, {2, "50.00", 20}});
  AddPoints(a, 3001, 1, {{1, "25.00", 8}, {2, "45.50", 18}});
  AddPoints(a, 3002, 1, {{2, "40.00", 12}});
  AddPoints(a, 2905, 1, {{1, "40.00", 15}, {2, "55.00", 25}});
  AddPoints(a, 3000, 2, {{1, "20.00", 5}});
  AddPoints(a, 3002, 2, {{1, "15.00", 3}});
  AddPoints(a, 3000, 3, {{1, "10.00", 2}});
  AddPoints(a, 3002, 3, {{1, "12.00", 4}});
  AddPoints(a, 3000, 4, {{1, "60.00", 40}});
  AddPoints(a, 3002, 4, {{1, "29.00", 20}});
  AddPoints(a, 3002, 5, {{1, "5.00", 1}});
  AddPoints(a, 2905, 6, {{1, "80.00", 50}});
}

// A data folder with every sector set up and the alpine lists above.
class AnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ::setenv("HOME", home.Path().c_str(), 1);
    logic = std::make_unique<olm::TOlmMainLogic>(state);
    logic->startup(home.Path());
    FillAlpine();
  }
  void TearDown() override { logic.reset(); }

  void Choose(int list, int number) {
    state.idliste = list;
    state.noliste = number;
  }

  static QStringList Headers(QAbstractItemModel* m) {
    QApplication::processEvents();
    QStringList h;
    for (int c = 0; c < m->columnCount(); ++c) h << m->headerData(c, Qt::Horizontal).toString();
    return h;
  }
  // A column's texts, all rows, by its caption.
  static QStringList Column(QAbstractItemModel* m, const QString& caption) {
    QApplication::processEvents();
    while (m->canFetchMore({})) m->fetchMore({});
    const int c = Headers(m).indexOf(caption);
    QStringList out;
    if (c < 0) return {"no column " + caption};
    for (int r = 0; r < m->rowCount(); ++r) out << m->index(r, c).data().toString();
    return out;
  }

  nmbtest::TempDir home;
  olm::TOlmState state;
  std::unique_ptr<olm::TOlmMainLogic> logic;
};

}  // namespace olmtest
