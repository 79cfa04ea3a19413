import pytest

from quorvel.data.utils.loading import BUILTIN_DATASETS, load_builtin_data

COLUMNS = {
    "TaiwanCredit": ["LIMIT_BAL", "SEX", "EDUCATION", "MARRIAGE", "AGE", "PAY_0", "PAY_2", "PAY_3", "PAY_4", "PAY_5",
                     "PAY_6"] + [f"BILL_AMT{k}" for k in range(1, 7)] + [f"PAY_AMT{k}" for k in range(1, 7)]
                    + ["default payment next month"],
    "BikeSharing": ["season", "yr", "mnth", "hr", "holiday", "weekday", "workingday", "weathersit", "temp", "atemp",
                    "hum", "windspeed", "cnt"],
    "CaliforniaHousing": ["MedInc", "HouseAge", "AveRooms", "AveBedrms", "Population", "AveOccup", "Latitude",
                          "Longitude", "MedHouseVal"],
    "SimuCredit": ["Income", "DebtToIncome", "CreditHistoryYears", "Utilization", "Inquiries", "Delinquencies",
                   "LoanAmount", "EmploymentType", "HomeOwnership", "Sex", "Ethnicity", "Default"],
}
ROWS = {"TaiwanCredit": 30000, "BikeSharing": 17379, "CaliforniaHousing": 20640, "SimuCredit": 10000}


def test_names():
    assert BUILTIN_DATASETS == ["BikeSharing", "TaiwanCredit", "SimuCredit", "CaliforniaHousing"]


@pytest.mark.parametrize("name", sorted(COLUMNS))
def test_every_table_loads(name):
    df = load_builtin_data(name)
    assert list(df.columns) == COLUMNS[name] and len(df) == ROWS[name]
    assert not df.isna().any().any()
    other = load_builtin_data(name)
    df.iloc[0, 0] = -1
    assert other.iloc[0, 0] != -1


@pytest.mark.parametrize("name", ["taiwancredit", "TaiwanCredit.csv", " TaiwanCredit", "", "../dataset/TaiwanCredit",
                                  "/etc/passwd"])
def test_other_names_are_refused(name):
    with pytest.raises(RuntimeError, match="The specified data does not exist."):
        load_builtin_data(name)


def test_targets_carry_their_patterns():
    credit = load_builtin_data("TaiwanCredit")
    assert 0.2 < credit["default payment next month"].mean() < 0.24
    assert credit.groupby(credit.PAY_0 >= 2)["default payment next month"].mean().diff().iloc[-1] > 0.3
    bikes = load_builtin_data("BikeSharing")
    work = bikes[bikes.workingday == 1].groupby("hr").cnt.mean()
    assert work.idxmax() in (17, 18) and work[8] > 2 * work[11]
    houses = load_builtin_data("CaliforniaHousing")
    assert houses.MedHouseVal.corr(houses.MedInc) > 0.5 and houses.MedHouseVal.max() == pytest.approx(5.00001)
