"""Generates the four built-in sample tables.

Every value is drawn from seeded random generators below; nothing is read
from any outside source. Run from the repository root with the project's
environment:

    ~/.cache/quorvel/venv/bin/python tools/make_sample_tables.py

and commit the files it writes to data/quorvel/data/dataset/.

What each table holds on purpose (for tests and demonstrations):

TaiwanCredit (30000 x 24, binary target "default payment next month", about
22% positives): a step-shaped effect of the latest repayment status PAY_0
(a jump once a payment is two months late), a decreasing, flattening
effect of LIMIT_BAL, a U-shaped effect of AGE, an interaction PAY_0 x
LIMIT_BAL (a late payment weighs more on a small credit line), labels that
are much noisier for clients under 25 (a weak region), and a drift between
education groups (high-school clients have smaller credit lines and more
late payments).

BikeSharing (17379 x 13, count target "cnt"): an hourly cycle with commute
peaks on working days and a midday hump on other days (the interaction hr x
workingday), a weekly cycle, an inverted-U effect of temperature, a
humidity and weather penalty, overdispersed counts in rainy weather (a weak
region), and growth from 2011 to 2012 (a drift between the years).

CaliforniaHousing (20640 x 9, target "MedHouseVal" in units of 100000,
capped at 5.00001): a concave effect of median income, a coastal premium
that decays with the distance to the coast and is larger for high incomes
(the interaction MedInc x location), a city premium, capped values in the
expensive coastal areas (a weak region) and a north/south drift in incomes
and house ages.

SimuCredit (10000 x 12, binary target "Default"): numerical and text
categorical features, two protected attributes ("Sex", "Ethnicity"), a
hinge-shaped utilisation effect, a DebtToIncome x Income interaction, noisy
labels for short credit histories (a weak region) and an income and
ownership drift between the ethnicity groups, so that a model that never
sees the protected columns still treats the groups differently.
"""
from __future__ import annotations

import pathlib

import numpy as np
import pandas as pd

OUT = pathlib.Path(__file__).resolve().parents[1] / "data" / "quorvel" / "data" / "dataset"


def _sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def _calibrate_intercept(logit, rate):
    """The intercept that gives the mean probability `rate`."""
    lo, hi = -20.0, 20.0
    for _ in range(100):
        mid = 0.5 * (lo + hi)
        if _sigmoid(logit + mid).mean() < rate:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def taiwan_credit(rng: np.random.Generator) -> pd.DataFrame:
    n = 30000
    sex = rng.choice([1, 2], size=n, p=[0.40, 0.60])
    education = rng.choice([1, 2, 3, 4, 5, 6, 0], size=n, p=[0.353, 0.468, 0.164, 0.004, 0.009, 0.0017, 0.0003])
    age = np.clip(np.round(21 + rng.gamma(shape=3.0, scale=4.8, size=n)), 21, 79).astype(int)
    p_married = _sigmoid((age - 34) / 5.0)
    marriage = np.where(rng.random(n) < p_married, 1, 2)
    other = rng.random(n)
    marriage[other < 0.011] = 3
    marriage[other < 0.002] = 0

    # Latent risk of the client; high-school clients carry more of it (drift).
    risk = rng.normal(size=n) + 0.35 * (education == 3) - 0.15 * (education == 1) + 0.1 * (sex == 1)

    log_limit = (11.6 + 0.35 * (education == 1) - 0.45 * (education == 3) + 0.012 * (age - 35)
                 - 0.30 * risk + 0.55 * rng.normal(size=n))
    limit_bal = np.clip(np.round(np.exp(log_limit) / 10000.0) * 10000, 10000, 1000000).astype(int)

    # Repayment status of the last six months, newest first: -2 no use,
    # -1 paid duly, 0 revolving credit, 1..8 months of delay.
    cut = np.array([-1.34, -0.58, 0.74, 1.23, 2.05, 2.45, 2.75, 2.95, 3.15, 3.35])
    codes = np.array([-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8])
    state = 0.75 * risk + 0.66 * rng.normal(size=n)
    pays = []
    for _ in range(6):
        pays.append(codes[np.searchsorted(cut, state)])
        state = 0.8 * state + 0.6 * (0.75 * risk + 0.66 * rng.normal(size=n)) * 0.62
    pay_cols = {name: pays[k] for k, name in enumerate(["PAY_0", "PAY_2", "PAY_3", "PAY_4", "PAY_5", "PAY_6"])}

    util = np.clip(_sigmoid(0.8 * risk + rng.normal(scale=1.0, size=n) - 0.3), 0, 1.2)
    bills, paid = [], []
    bill = limit_bal * util
    for k in range(6):
        no_use = pays[k] == -2
        b = np.where(no_use, 0.0, bill * rng.lognormal(0.0, 0.15, size=n))
        b = np.where(rng.random(n) < 0.02, -rng.exponential(500, size=n), b)
        bills.append(np.round(b).astype(int))
        frac = np.where(pays[k] <= -1, rng.uniform(0.6, 1.0, n), np.where(pays[k] == 0, rng.uniform(0.03, 0.15, n),
                                                                         rng.uniform(0.0, 0.05, n)))
        paid.append(np.round(np.maximum(b, 0) * frac * rng.lognormal(0, 0.3, n)).astype(int))
        bill = np.maximum(b, 0) * 0.97

    p0 = pay_cols["PAY_0"]
    std_limit = (np.log(limit_bal) - 11.8) / 0.8
    logit = (1.7 * (p0 >= 2) + 0.55 * np.clip(p0, -2, 1) + 0.15 * np.clip(pay_cols["PAY_2"], -2, 3)
             - 0.55 * np.tanh(std_limit) + 0.45 * ((age - 38) / 12.0) ** 2
             - 0.30 * (p0 >= 1) * std_limit            # late payments weigh more on small lines
             + 0.15 * (marriage == 1) + 0.6 * rng.normal(size=n))
    logit += _calibrate_intercept(logit, 0.221)
    y = (rng.random(n) < _sigmoid(logit)).astype(int)
    young = age < 25
    flip = young & (rng.random(n) < 0.22)              # weak region: noisy labels for young clients
    y[flip] = (rng.random(flip.sum()) < 0.35).astype(int)

    df = pd.DataFrame({"LIMIT_BAL": limit_bal, "SEX": sex, "EDUCATION": education, "MARRIAGE": marriage, "AGE": age})
    for name, v in pay_cols.items():
        df[name] = v
    for k in range(6):
        df[f"BILL_AMT{k + 1}"] = bills[k]
    for k in range(6):
        df[f"PAY_AMT{k + 1}"] = paid[k]
    df["default payment next month"] = y
    return df


def _us_holidays(days: pd.DatetimeIndex) -> np.ndarray:
    """Fixed-date and weekday-rule public holidays of the calendar."""
    hol = set()
    for year in sorted(set(days.year)):
        def nth(month, weekday, k):
            d = pd.Timestamp(year, month, 1)
            d += pd.Timedelta(days=(weekday - d.weekday()) % 7 + 7 * (k - 1))
            return d

        def last(month, weekday):
            d = pd.Timestamp(year, month, 1) + pd.offsets.MonthEnd(0)
            return d - pd.Timedelta(days=(d.weekday() - weekday) % 7)

        for d in [pd.Timestamp(year, 1, 17 if year == 2011 else 16), nth(2, 0, 3), last(5, 0),
                  pd.Timestamp(year, 7, 4), nth(9, 0, 1), nth(10, 0, 2), pd.Timestamp(year, 11, 11),
                  nth(11, 3, 4), pd.Timestamp(year, 12, 25), pd.Timestamp(year, 4, 15 if year == 2011 else 16)]:
            hol.add(d.normalize())
    return np.array([d in hol for d in days.normalize()])


def bike_sharing(rng: np.random.Generator) -> pd.DataFrame:
    hours = pd.date_range("2011-01-01 00:00", "2012-12-31 23:00", freq="h")
    n = len(hours)
    day = hours.normalize()
    days = pd.date_range("2011-01-01", "2012-12-31", freq="D")
    nd = len(days)
    doy = days.dayofyear.values
    # Daily weather: a seasonal temperature with persistent anomalies.
    anomaly = np.zeros(nd)
    for k in range(1, nd):
        anomaly[k] = 0.75 * anomaly[k - 1] + rng.normal(scale=2.5)
    t_day = 16.0 - 10.5 * np.cos(2 * np.pi * (doy - 20) / 365.25) + anomaly
    wet = np.zeros(nd)
    for k in range(1, nd):
        wet[k] = 0.6 * wet[k - 1] + rng.normal()
    day_idx = (day - days[0]).days.values
    hr = hours.hour.values
    temp_c = t_day[day_idx] + 4.0 * np.sin(2 * np.pi * (hr - 9) / 24) + rng.normal(scale=1.0, size=n)
    temp_c = np.clip(temp_c, 0.8, 41.0)
    hum = np.clip(62 + 9 * wet[day_idx] - 8 * np.sin(2 * np.pi * (hr - 9) / 24) + rng.normal(scale=8, size=n), 0, 100)
    wind = np.clip(rng.gamma(2.2, 5.8, size=n), 0, 56.9)
    wet_h = 0.7 * wet[day_idx] + 0.7 * rng.normal(size=n)
    weathersit = np.select([wet_h < 0.45, wet_h < 1.35, wet_h < 3.2], [1, 2, 3], 4)

    month = hours.month.values
    season = np.select([np.isin(month, [12, 1, 2]), np.isin(month, [3, 4, 5]), np.isin(month, [6, 7, 8])], [1, 2, 3], 4)
    # 1 winter, 2 spring, 3 summer, 4 autumn.
    yr = (hours.year.values - 2011).astype(int)
    weekday = ((hours.dayofweek.values + 1) % 7).astype(int)   # 0 Sunday .. 6 Saturday
    holiday = _us_holidays(hours).astype(int)
    workingday = ((weekday >= 1) & (weekday <= 5) & (holiday == 0)).astype(int)

    commute = (np.exp(-0.5 * ((hr - 8) / 1.0) ** 2) * 1.7 + np.exp(-0.5 * ((hr - 17.5) / 1.3) ** 2) * 2.1
               + 0.55 * np.exp(-0.5 * ((hr - 12.5) / 2.0) ** 2))
    leisure = 1.5 * np.exp(-0.5 * ((hr - 14) / 3.2) ** 2)
    night = 0.03 + 0.12 * np.exp(-0.5 * ((hr - 22) / 2.0) ** 2)
    shape = np.where(workingday == 1, commute, leisure) + night
    tn = temp_c / 41.0
    temp_effect = np.exp(-((tn - 0.72) / 0.33) ** 2)              # too cold or too hot keeps riders away
    weather_effect = np.choose(weathersit - 1, [1.0, 0.85, 0.42, 0.12])
    week_effect = np.choose(weekday, [0.93, 0.97, 1.0, 1.02, 1.04, 1.05, 0.98])
    mu = (430.0 * shape * (0.25 + 0.75 * temp_effect) * weather_effect * week_effect
          * (1.0 + 0.62 * yr) * (1.0 - 0.005 * np.clip(hum - 60, 0, None)) * (1.0 - 0.006 * np.clip(wind - 20, 0, None)))
    dispersion = np.where(weathersit >= 3, 1.5, 12.0)           # rainy hours are far less predictable
    lam = rng.gamma(dispersion, mu / dispersion)
    cnt = rng.poisson(lam)
    cnt = np.clip(cnt, 1, 977)

    df = pd.DataFrame({
        "season": season, "yr": yr, "mnth": month, "hr": hr, "holiday": holiday, "weekday": weekday,
        "workingday": workingday, "weathersit": weathersit,
        "temp": np.round(temp_c / 41.0, 2), "atemp": np.round((temp_c + 0.12 * (temp_c - 20) + rng.normal(0, 0.8, n)).clip(0, 50) / 50.0, 4),
        "hum": np.round(hum / 100.0, 2), "windspeed": np.round(wind / 67.0, 4), "cnt": cnt,
    })
    # Hours without any recorded rental are absent from the table: drop
    # 165 hours, mostly at night.
    p = np.where((hr >= 1) & (hr <= 5), 1.0, 0.02) / np.maximum(mu, 1.0)
    drop = rng.choice(n, size=n - 17379, replace=False, p=p / p.sum())
    return df.drop(index=drop).reset_index(drop=True)


_COAST = np.array([(32.55, -117.10), (33.20, -117.40), (33.75, -118.40), (34.05, -118.80), (34.40, -119.70),
                   (34.45, -120.45), (35.30, -120.85), (36.30, -121.90), (36.95, -122.05), (37.50, -122.50),
                   (37.80, -122.50), (38.30, -123.05), (39.30, -123.80), (40.40, -124.40), (41.95, -124.20)])
_CITIES = [  # lat, lon, spread, weight, premium
    (34.05, -118.25, 0.35, 0.30, 0.55), (37.70, -122.20, 0.30, 0.20, 1.00), (32.80, -117.10, 0.20, 0.08, 0.45),
    (38.60, -121.40, 0.20, 0.07, 0.05), (36.75, -119.75, 0.20, 0.04, -0.25), (33.80, -117.50, 0.45, 0.12, 0.10),
    (37.30, -121.90, 0.15, 0.05, 0.85),
]


def _coast_distance(lat, lon):
    """Distance in degrees to the polyline of the coast."""
    best = np.full(lat.shape, np.inf)
    for (a_lat, a_lon), (b_lat, b_lon) in zip(_COAST[:-1], _COAST[1:]):
        dx, dy = b_lon - a_lon, b_lat - a_lat
        t = np.clip(((lon - a_lon) * dx + (lat - a_lat) * dy) / (dx * dx + dy * dy), 0, 1)
        best = np.minimum(best, np.hypot(lon - a_lon - t * dx, lat - a_lat - t * dy))
    return best


def california_housing(rng: np.random.Generator) -> pd.DataFrame:
    n = 20640
    weights = np.array([c[3] for c in _CITIES])
    rural = 1.0 - weights.sum()
    which = rng.choice(len(_CITIES) + 1, size=n, p=np.append(weights, rural))
    lat = np.empty(n)
    lon = np.empty(n)
    premium = np.zeros(n)
    for k, (c_lat, c_lon, spread, _, prem) in enumerate(_CITIES):
        m = which == k
        lat[m] = c_lat + rng.normal(scale=spread, size=m.sum())
        lon[m] = c_lon + rng.normal(scale=spread * 1.2, size=m.sum())
        premium[m] = prem
    m = which == len(_CITIES)
    # Rural block groups along the Central Valley and the foothills.
    t = rng.random(m.sum())
    lat[m] = 35.0 + 5.5 * t + rng.normal(scale=0.5, size=m.sum())
    lon[m] = -119.0 - 3.0 * t + rng.normal(scale=0.6, size=m.sum())
    premium[m] = -0.35
    # Keep every block group on land: east of the coast line.
    dist = _coast_distance(lat, lon)
    lon = np.where(lon < np.interp(lat, _COAST[:, 0], _COAST[:, 1]), np.interp(lat, _COAST[:, 0], _COAST[:, 1]) + 0.02 + dist, lon)
    lat = np.clip(lat, 32.54, 41.95)
    lon = np.clip(lon, -124.35, -114.31)
    dist = _coast_distance(lat, lon)

    north = lat > 36.0
    med_inc = np.clip(np.exp(1.25 + 0.25 * premium + 0.08 * north - 0.15 * dist + rng.normal(scale=0.42, size=n)), 0.4999, 15.0001)
    house_age = np.clip(np.round(rng.normal(27 + 6 * north - 5 * (premium < 0), 12, size=n)), 1, 52)
    ave_rooms = np.clip(rng.lognormal(np.log(4.8 + 0.25 * med_inc - 0.6 * (premium > 0.4)), 0.18, n), 0.85, 140)
    ave_bedrms = np.clip(ave_rooms * rng.normal(0.21, 0.02, n), 0.33, 34)
    population = np.clip(np.round(rng.lognormal(7.05, 0.7, n)), 3, 35682)
    ave_occup = np.clip(rng.lognormal(np.log(2.9 - 0.05 * med_inc + 0.2 * (premium > 0.4)), 0.25, n), 0.69, 1243)

    coast = np.exp(-dist / 0.35)
    log_value = (-1.2 + 0.95 * np.log(med_inc) + 0.55 * coast * (1.0 + 0.35 * np.log(med_inc))
                 + 0.55 * premium + 0.004 * (house_age - 28) + 0.25 * rng.normal(size=n))
    value = np.clip(np.exp(log_value), 0.14999, 5.00001)
    return pd.DataFrame({
        "MedInc": np.round(med_inc, 4), "HouseAge": house_age.astype(float), "AveRooms": np.round(ave_rooms, 5),
        "AveBedrms": np.round(ave_bedrms, 5), "Population": population.astype(float), "AveOccup": np.round(ave_occup, 5),
        "Latitude": np.round(lat, 2), "Longitude": np.round(lon, 2), "MedHouseVal": np.round(value, 5),
    })


def simu_credit(rng: np.random.Generator) -> pd.DataFrame:
    n = 10000
    sex = rng.choice(["Female", "Male"], size=n, p=[0.48, 0.52])
    ethnicity = rng.choice(["GroupA", "GroupB"], size=n, p=[0.7, 0.3])
    grp_b = ethnicity == "GroupB"
    income = np.round(np.exp(rng.normal(10.9 - 0.25 * grp_b + 0.05 * (sex == "Male"), 0.45, n)), -2)
    history = np.round(np.clip(rng.gamma(2.5, 4.0, n), 0.1, 45), 1)
    util = np.round(np.clip(rng.beta(1.6, 3.0, n) + 0.1 * rng.normal(size=n), 0, 1.2), 3)
    dti = np.round(np.clip(rng.gamma(3.0, 0.11, n), 0, 1.5), 3)
    inquiries = rng.poisson(1.2 + 0.8 * (history < 3), n)
    delinquencies = rng.poisson(0.25 + 0.6 * util, n)
    loan = np.round(np.clip(income * rng.uniform(0.1, 0.6, n), 1000, None), -2)
    employment = rng.choice(["Salaried", "SelfEmployed", "Contract", "Unemployed"], size=n, p=[0.62, 0.16, 0.17, 0.05])
    p_own = np.where(grp_b[:, None], [0.12, 0.30, 0.58], [0.22, 0.43, 0.35])
    u = rng.random(n)
    home = np.where(u < p_own[:, 0], "Own", np.where(u < p_own[:, 0] + p_own[:, 1], "Mortgage", "Rent"))

    z_inc = (np.log(income) - 10.8) / 0.45
    logit = 1.8 * (2.4 * np.maximum(util - 0.55, 0) + 0.6 * util          # hinge: balances near the limit
             + 1.4 * dti * (1.2 - np.tanh(z_inc))                  # debt burden weighs more on low incomes
             - 0.5 * z_inc + 0.35 * np.minimum(delinquencies, 4) + 0.18 * inquiries
             - 0.8 * np.log1p(history) / np.log(46) + 0.7 * (employment == "Unemployed") + 0.25 * (employment == "Contract")
             - 0.2 * (home == "Own") + 0.3 * rng.normal(size=n))
    logit += _calibrate_intercept(logit, 0.18)
    y = (rng.random(n) < _sigmoid(logit)).astype(int)
    short = history < 3.0
    flip = short & (rng.random(n) < 0.7)                            # weak region: thin credit files
    y[flip] = (rng.random(flip.sum()) < 0.3).astype(int)
    return pd.DataFrame({
        "Income": income, "DebtToIncome": dti, "CreditHistoryYears": history, "Utilization": util,
        "Inquiries": inquiries, "Delinquencies": delinquencies, "LoanAmount": loan, "EmploymentType": employment,
        "HomeOwnership": home, "Sex": sex, "Ethnicity": ethnicity, "Default": y,
    })


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    makers = {"TaiwanCredit": (taiwan_credit, 1990), "BikeSharing": (bike_sharing, 2011),
              "CaliforniaHousing": (california_housing, 1997), "SimuCredit": (simu_credit, 7)}
    for name, (make, seed) in makers.items():
        df = make(np.random.default_rng(seed))
        df.to_csv(OUT / f"{name}.csv", index=False, float_format="%.6g", lineterminator="\n")
        print(f"{name}: {df.shape[0]} rows x {df.shape[1]} columns")


if __name__ == "__main__":
    main()
