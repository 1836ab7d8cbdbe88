INSERT OR REPLACE INTO VERSION (Id, Name, Release) VALUES (4, 'TERMINAL DATABASE', '5.00');

-- Reversals pending or running, and debit sales in flight, kept across a stop or a crash.
-- Kind 'I': a debit sale about to be or being sent; 'R': a reversal. The request's card data,
-- PIN block and key serial are in eRequest only, enciphered with FreeText as the key input.
CREATE TABLE IF NOT EXISTS REVERSAL_JOURNAL (
    Id INTEGER PRIMARY KEY NOT NULL,
    Kind char (1) NOT NULL,
    TranCodeId integer NOT NULL,
    Attempt integer NOT NULL DEFAULT 0,
    Reason varchar (100) NULL,
    Account varchar (50) NULL,
    PurchaseAmount varchar (20) NULL,
    ClientAddress varchar (100) NULL,
    FreeText varchar (50) NOT NULL,
    eRequest TEXT NOT NULL,
    DateCreated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- The settlement in progress: one row per BATCH row the batch close will close, written before
-- the upload, marked Accepted once the host has accepted the trailer and removed with the close
-- itself. Left behind by a stop, it tells the next start whether to close those rows without a
-- second upload (accepted) or to upload them again under the same batch number (not accepted).
CREATE TABLE IF NOT EXISTS SETTLEMENT (
    Id INTEGER PRIMARY KEY NOT NULL,
    BatchNo varchar (50) NOT NULL,
    Accepted tinyint NOT NULL DEFAULT 0
);
